"""The tests' publisher: RFC 8032's first Ed25519 test key.

The test builds of the launcher and of quillmere-cli (quillmere-testkey,
quillmere-cli-testkey) enforce its public key. Its secret is published in the
RFC, so it signs nothing but tests.
"""

import base64
import os

PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"


def key_file(folder):
    """The key as a PKCS#8 PEM file, the form quillmere-publish reads."""
    path = os.path.join(folder, "test-publisher.key")
    der = bytes.fromhex("302e020100300506032b657004220420" + SEED)
    with open(path, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PRIVATE KEY-----\n")
    return path
