# The Windows build, included by the top-level CMakeLists.txt when cross-compiling with
# cmake/mingw-w64-x86_64.cmake or cmake/mingw-w64-i686.cmake. The programs link everything
# statically, so that they import only Windows' own DLLs; OpenSSL comes from the prefix that
# scripts/build-windows.sh builds.
enable_language(RC)

set(PELMORA_OPENSSL_PREFIX "" CACHE PATH "Prefix of the static OpenSSL built for mingw-w64")
option(PELMORA_REQUIRE_ADMIN
       "The updater's manifest asks for administrator rights (requireAdministrator)" OFF)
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

# A DLL that isn't one of Windows' known DLLs (the KnownDLLs key: kernel32, user32, gdi32,
# advapi32, shell32, ws2_32, ole32, msvcrt, ...) is looked for along the search path, which
# begins in the program's own folder; imported the usual way it is loaded with the program,
# before any of its code runs. Such DLLs are delay-loaded instead: loaded at the first call, by
# their full System32 path (system/dllsearch_win32.cpp). dlltool makes a delay-import library
# from the DLL's functions, as mingw's own import library lists them; the
# delayed::NAME target stands for -lNAME. tests/win/check-imports.sh holds every program to it.
function(pelmora_delay_load name dll)
  find_library(pelmora_${name}_import NAMES lib${name}.a REQUIRED)
  execute_process(COMMAND "${CMAKE_NM}" -g --defined-only "${pelmora_${name}_import}"
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # A function has a thunk (T); a data export has only its __imp_ pointer and can't be delayed.
  # 32-bit symbols carry C's leading underscore and stdcall's @N, which the DLL's own names
  # don't: the .def keeps the @N for the linker, and --kill-at leaves it out of the import.
  string(REGEX MATCHALL " T [A-Za-z0-9_@]+" functions "${symbols}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    list(TRANSFORM functions REPLACE "^ T _" "")
    set(kill_at --kill-at)
  else()
    list(TRANSFORM functions REPLACE "^ T " "")
    set(kill_at)
  endif()
  list(REMOVE_DUPLICATES functions)
  list(JOIN functions "\n" exports)
  set(folder "${CMAKE_BINARY_DIR}/delayload")
  file(WRITE "${folder}/${name}.def" "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
  # Run in the folder: dlltool names its symbols after the output's path as given.
  execute_process(COMMAND "${CMAKE_DLLTOOL}" --input-def ${name}.def --dllname ${dll} ${kill_at}
                          --output-delaylib lib${name}-delayed.a
                  WORKING_DIRECTORY "${folder}" COMMAND_ERROR_IS_FATAL ANY)
  add_library(delayed::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(delayed::${name} PROPERTIES
                        IMPORTED_LOCATION "${folder}/lib${name}-delayed.a")
endfunction()
pelmora_delay_load(crypt32 CRYPT32.dll)
pelmora_delay_load(comctl32 COMCTL32.dll)
pelmora_delay_load(version VERSION.dll)
pelmora_delay_load(winhttp WINHTTP.dll)
pelmora_delay_load(secur32 SECUR32.dll)
# OpenSSL's static libraries ask for crypt32 too: they get the delayed one, since the first
# library on the link line that has a function is the one a call binds to.
foreach(target OpenSSL::SSL OpenSSL::Crypto)
  get_target_property(libraries ${target} INTERFACE_LINK_LIBRARIES)
  list(TRANSFORM libraries REPLACE "^crypt32$" "delayed::crypt32")
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${libraries}")
endforeach()

# Wide-character Windows API throughout: paths are UTF-16 (std::filesystem::path is wchar_t
# based on mingw), so a folder named in Chinese opens like any other.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Windows 7 SP1 is the oldest Windows the programs run on: the headers then hide most of what is
# newer, and what they don't hide the import check (tests/win/imports.txt) catches. Newer
# functions are looked up at run time (system/newerwindows_win32.h).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# The delay-loaded DLLs' functions are called through their thunks, not through __imp_ pointers:
# the 32-bit linker drops a thunk that nothing calls by name, and with it the address that its
# delay-import entry starts out holding, so a call through __imp_ would jump to 0.
add_compile_definitions(WINCOMMCTRLAPI= WINCRYPT32API= WINCRYPT32STRINGAPI= _NO_KSECDD_IMPORT_)
add_link_options(-static)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # A 32-bit program that says it can use addresses past 2 GB gets 4 GB of address space on
  # 64-bit Windows: room for the large views that reading an update takes.
  add_link_options(-Wl,--large-address-aware)
endif()
# Source names in the code (__FILE__, which OpenSSL's allocation macros pass on) are relative
# to the project: a path of the build machine in a program would be read by Windows as a
# folder on the current drive. GCC tries the maps given last first: the build folder's own files
# before the sources', as it may lie in them. The debug information names the build folder
# itself too, as the compiler's working folder, which no map with a slash matches; that map
# comes first, so that it is tried last.
add_compile_options("-fdebug-prefix-map=${CMAKE_BINARY_DIR}=."
                    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
# OpenSSL's headers are named (in the debug information, and by __FILE__ in anything of theirs
# that expands it) by the folder the include path found them in, which PELMORA_OPENSSL_PREFIX
# may put anywhere; instead they are named as the code includes them, openssl/NAME.h. Given
# last, so that it is tried first: the prefix may lie in the build folder.
add_compile_options("-ffile-prefix-map=${OPENSSL_INCLUDE_DIR}/=")

add_subdirectory(updater)
add_subdirectory(tools)
# What a maker ships and uses: `cmake --install BUILD --prefix DIR --strip`.
install(TARGETS PelmoraUpdate pelmora-release)
if(PELMORA_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/win)
endif()
