# PelmoraUpdate.exe's resources as an object library, so that the program and the test fixture
# that proves them carry the very same ones: the icon drawn by updater/window/draw-icon.py at every size
# the shell asks for, the version resource, and the application manifest.
set(win_dir "${CMAKE_CURRENT_SOURCE_DIR}/window/win32")
set(PELMORA_ICON_FILE "${CMAKE_CURRENT_BINARY_DIR}/PelmoraUpdate.ico")
set(PELMORA_PICTURE_FILE "${CMAKE_CURRENT_BINARY_DIR}/PelmoraPicture.ico")
set(PELMORA_MANIFEST_FILE "${CMAKE_CURRENT_BINARY_DIR}/PelmoraUpdate.manifest")
string(REPLACE "." "," PELMORA_VERSION_COMMAS "${PELMORA_UPDATER_VERSION}")
# The maker's name is the signing certificate's; quotes would end the resource string early.
string(REPLACE "\"" "\"\"" PELMORA_COMPANY_NAME "${PELMORA_PUBLISHER_NAME}")
if(PELMORA_REQUIRE_ADMIN)
  set(PELMORA_EXECUTION_LEVEL requireAdministrator)
else()
  set(PELMORA_EXECUTION_LEVEL asInvoker)
endif()
# The manifest names the program's processor, as Windows' side-by-side loader expects.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PELMORA_MANIFEST_ARCHITECTURE x86)
else()
  set(PELMORA_MANIFEST_ARCHITECTURE amd64)
endif()
configure_file("${win_dir}/PelmoraUpdate.manifest.in" "${PELMORA_MANIFEST_FILE}" @ONLY)
configure_file("${win_dir}/PelmoraUpdate.rc.in" "${CMAKE_CURRENT_BINARY_DIR}/PelmoraUpdate.rc" @ONLY)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT "${PELMORA_ICON_FILE}"
  COMMAND Python3::Interpreter "${win_dir}/make-ico.py" "${CMAKE_CURRENT_SOURCE_DIR}/window/draw-icon.py"
          "${PELMORA_ICON_FILE}"
  DEPENDS "${win_dir}/make-ico.py" "${CMAKE_CURRENT_SOURCE_DIR}/window/draw-icon.py"
  COMMENT "Drawing the icon")

# The window's picture (Image1) as an icon of its own, drawn at the picture's size at 96, 120,
# 144 and 192 dpi: an icon that the window had to scale would lose its soft edge. The size is
# the one in the window's design.
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/window/formdesign.h" image1_row REGEX "Control::Image1, +\"Image1\"")
if(NOT image1_row MATCHES "{ *-?[0-9]+, *-?[0-9]+, *([0-9]+), *([0-9]+) *}")
  message(FATAL_ERROR "formdesign.h: no place and size found for Image1")
endif()
set(picture_width ${CMAKE_MATCH_1})
set(picture_sizes)
foreach(dpi 96 120 144 192)
  math(EXPR size "(${picture_width} * ${dpi} + 48) / 96")
  list(APPEND picture_sizes ${size})
endforeach()
add_custom_command(
  OUTPUT "${PELMORA_PICTURE_FILE}"
  COMMAND Python3::Interpreter "${win_dir}/make-ico.py" "${CMAKE_CURRENT_SOURCE_DIR}/window/draw-icon.py"
          "${PELMORA_PICTURE_FILE}" ${picture_sizes}
  DEPENDS "${win_dir}/make-ico.py" "${CMAKE_CURRENT_SOURCE_DIR}/window/draw-icon.py"
          "${CMAKE_CURRENT_SOURCE_DIR}/window/formdesign.h"
  COMMENT "Drawing the window's picture")

# windres reports no dependencies; the resource is rebuilt when the files it embeds change.
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/PelmoraUpdate.rc" PROPERTIES
  OBJECT_DEPENDS "${PELMORA_ICON_FILE};${PELMORA_PICTURE_FILE};${PELMORA_MANIFEST_FILE}")
add_library(pelmora_resources OBJECT "${CMAKE_CURRENT_BINARY_DIR}/PelmoraUpdate.rc")
