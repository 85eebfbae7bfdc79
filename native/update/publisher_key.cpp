/*
 * Returns the publisher key text fixed at build time; the build fails without
 * QM_UPDATE_PUBLIC_KEY.
 */
#include "update/publisher_key.h"

#ifndef QM_UPDATE_PUBLIC_KEY
#error "QM_UPDATE_PUBLIC_KEY must be defined (empty for unsigned updates)"
#endif

namespace qm {

const char* build_publisher_key_text() { return QM_UPDATE_PUBLIC_KEY; }

}  // namespace qm
