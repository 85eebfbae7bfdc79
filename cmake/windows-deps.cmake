# The libraries of the Windows build: zlib from Debian's mingw-w64 package,
# the rest cross-built by tools/windows/build-deps.sh into QM_WINDOWS_DEPS.
# They get the same target names as the Linux build's packages.
set(QM_WINDOWS_DEPS "$ENV{QM_WINDOWS_DEPS}" CACHE PATH "Folder made by tools/windows/build-deps.sh")
if(NOT EXISTS "${QM_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "QM_WINDOWS_DEPS (${QM_WINDOWS_DEPS}) is not a finished tools/windows/build-deps.sh folder")
endif()

function(qm_windows_library target)
  add_library(${target} INTERFACE IMPORTED)
  set(libs)
  foreach(name IN LISTS ARGN)
    if(EXISTS "${QM_WINDOWS_DEPS}/lib/lib${name}.a")
      list(APPEND libs "${QM_WINDOWS_DEPS}/lib/lib${name}.a")
    else()
      list(APPEND libs ${name})  # a system library of the mingw sysroot
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${QM_WINDOWS_DEPS}/include"
    INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

qm_windows_library(PkgConfig::CURL curl ws2_32 crypt32 bcrypt secur32 normaliz iphlpapi advapi32)
set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
qm_windows_library(PkgConfig::ZSTD zstd)
qm_windows_library(PkgConfig::BROTLIDEC brotlidec brotlicommon)
qm_windows_library(PkgConfig::BROTLIENC brotlienc brotlicommon)
qm_windows_library(PkgConfig::SODIUM sodium)
set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
qm_windows_library(BZip2::BZip2 bz2)
set(ZLIB_USE_STATIC_LIBS ON)  # no zlib1.dll beside the programs
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# Header-only libraries come from the build machine's Debian packages; only
# their own folders are put on the include path, never /usr/include itself.
set(QM_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QM_HOST_HEADERS})
foreach(dir nlohmann CLI)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${QM_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QM_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
# CLI11 for quillmere-cli is taken from here too.
set(QM_CLI11_INCLUDE_DIR ${QM_HOST_HEADERS} CACHE PATH "CLI11 headers (the build machine's, linked)")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${QM_HOST_HEADERS})

# Whole programs: no runtime DLLs to ship beside them.
add_link_options(-static -static-libgcc -static-libstdc++)
# The Windows API in its wide (UTF-16) form, Windows 7 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
set(QM_PLATFORM_SYSTEM_LIBS shell32 ole32 uuid psapi advapi32)
