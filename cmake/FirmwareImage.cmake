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
