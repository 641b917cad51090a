# The firmware image every executable embeds as resource FWFILE 137.
#
# QUELVAR_FIRMWARE_IMAGE names the release image. Left empty, the build makes a
# placeholder of the shipped size (209,920 bytes, 205 blocks) from a fixed
# seed, the same bytes on every machine. QUELVAR_FIRMWARE_IMAGE_FILE is the
# image the build embeds either way.

set(QUELVAR_FIRMWARE_IMAGE "" CACHE FILEPATH "Firmware image to embed (empty: a generated placeholder)")
set(QUELVAR_PLACEHOLDER_IMAGE_SIZE 209920)
set(QUELVAR_MAX_IMAGE_SIZE 256000)  # 250 blocks of 1024 bytes

if(QUELVAR_FIRMWARE_IMAGE)
  get_filename_component(QUELVAR_FIRMWARE_IMAGE_FILE "${QUELVAR_FIRMWARE_IMAGE}" ABSOLUTE)
  if(NOT EXISTS "${QUELVAR_FIRMWARE_IMAGE_FILE}" OR IS_DIRECTORY "${QUELVAR_FIRMWARE_IMAGE_FILE}")
    message(FATAL_ERROR "QUELVAR_FIRMWARE_IMAGE: no such file: ${QUELVAR_FIRMWARE_IMAGE_FILE}")
  endif()
  file(SIZE "${QUELVAR_FIRMWARE_IMAGE_FILE}" _image_size)
  if(_image_size EQUAL 0)
    message(FATAL_ERROR "QUELVAR_FIRMWARE_IMAGE: ${QUELVAR_FIRMWARE_IMAGE_FILE} is empty")
  endif()
  if(_image_size GREATER QUELVAR_MAX_IMAGE_SIZE)
    message(FATAL_ERROR "QUELVAR_FIRMWARE_IMAGE: ${QUELVAR_FIRMWARE_IMAGE_FILE} has ${_image_size} bytes; "
                        "the updater holds at most ${QUELVAR_MAX_IMAGE_SIZE} (250 blocks of 1024 bytes)")
  endif()
  message(STATUS "Firmware image: ${QUELVAR_FIRMWARE_IMAGE_FILE} (${_image_size} bytes)")
  set(QUELVAR_FIRMWARE_IMAGE_SIZE ${_image_size})
  set(QUELVAR_PLACEHOLDER_IMAGE OFF)
else()
  set(QUELVAR_FIRMWARE_IMAGE_FILE "${PROJECT_BINARY_DIR}/generated/placeholder_firmware.bin")
  set(QUELVAR_FIRMWARE_IMAGE_SIZE ${QUELVAR_PLACEHOLDER_IMAGE_SIZE})
  set(QUELVAR_PLACEHOLDER_IMAGE ON)
  message(STATUS "Firmware image: none given (QUELVAR_FIRMWARE_IMAGE); embedding a "
                 "${QUELVAR_PLACEHOLDER_IMAGE_SIZE}-byte placeholder of pseudo-random data from a fixed seed")
endif()

# quelvar_embed_firmware_image(<target> [RESOURCE_SCRIPT <template>])
# Builds the image into target as resource FWFILE 137, remade when the image
# changes. Windows executables carry it in their resources: the resource script
# made from template (in the caller's folder; it names the image as
# @QUELVAR_FIRMWARE_IMAGE_FILE@) joins target. Elsewhere the bytes are
# assembled in between the two symbols image/embedded_resource_linked.cc reads
# (image/embedded_image.S.in). Either way the file made goes to the caller's
# build folder, under the template's name without ".in".
function(quelvar_embed_firmware_image target)
  cmake_parse_arguments(ARG "" "RESOURCE_SCRIPT" "" ${ARGN})
  if(WIN32)
    if(NOT ARG_RESOURCE_SCRIPT)
      message(FATAL_ERROR "quelvar_embed_firmware_image(${target}): a Windows executable carries the image in a "
                          "resource script; give its template as RESOURCE_SCRIPT")
    endif()
    set(template ${ARG_RESOURCE_SCRIPT})
  else()
    set(template ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../image/embedded_image.S.in)
  endif()
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(made ${CMAKE_CURRENT_BINARY_DIR}/${name})
  configure_file(${template} ${made} @ONLY)
  set_source_files_properties(${made} PROPERTIES OBJECT_DEPENDS ${QUELVAR_FIRMWARE_IMAGE_FILE})
  target_sources(${target} PRIVATE ${made})
  # The placeholder is made by the build (image/CMakeLists.txt).
  add_dependencies(${target} quelvar_firmware_image)
endfunction()
