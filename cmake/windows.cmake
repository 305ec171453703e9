# The Windows build, included by the top-level CMakeLists.txt when cross-compiling with
# cmake/mingw-w64-x86_64.cmake. The programs link everything statically, so that they import
# only Windows' own DLLs; OpenSSL comes from the prefix that scripts/build-windows.sh builds.
enable_language(RC)

set(PELMORA_OPENSSL_PREFIX "" CACHE PATH "Prefix of the static OpenSSL built for mingw-w64")
option(PELMORA_REQUIRE_ADMIN
       "The updater's manifest asks for administrator rights (requireAdministrator)" OFF)
set(PELMORA_UPDATER_VERSION "1.0.0.0" CACHE STRING
    "File version of PelmoraUpdate.exe's own version resource (A.B.C.D)")
# Four parts of 0..65535: the version resource keeps each in 16 bits.
string(REPLACE "." ";" version_parts "${PELMORA_UPDATER_VERSION}")
list(LENGTH version_parts version_part_count)
if(NOT version_part_count EQUAL 4)
  message(FATAL_ERROR "PELMORA_UPDATER_VERSION must be A.B.C.D, not '${PELMORA_UPDATER_VERSION}'")
endif()
foreach(part IN LISTS version_parts)
  if(NOT part MATCHES "^[0-9]+$" OR part GREATER 65535)
    message(FATAL_ERROR "PELMORA_UPDATER_VERSION must be A.B.C.D with parts of 0..65535, "
                        "not '${PELMORA_UPDATER_VERSION}'")
  endif()
endforeach()

if(PELMORA_OPENSSL_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${PELMORA_OPENSSL_PREFIX}")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

# Wide-character Windows API throughout: paths are UTF-16 (std::filesystem::path is wchar_t
# based on mingw), so a folder named in Chinese opens like any other.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

add_subdirectory(updater)
add_subdirectory(tools)
# What a maker ships and uses: `cmake --install BUILD --prefix DIR --strip`.
install(TARGETS PelmoraUpdate pelmora-release)
if(PELMORA_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/win)
endif()
