# Runs the demo like run_and_check.cmake and then checks the snapshot it wrote: a PNG file
# of SNAPSHOT_WIDTH x SNAPSHOT_HEIGHT at SNAPSHOT.
#
#   cmake -DSNAPSHOT=<path> -DSNAPSHOT_WIDTH=800 -DSNAPSHOT_HEIGHT=480 -DEXPECT_EXIT=0
#         [-DEXPECT_OUTPUT=<regex>] -P check_snapshot.cmake -- <program> [arguments...]

file(REMOVE "${SNAPSHOT}")
include(${CMAKE_CURRENT_LIST_DIR}/run_and_check.cmake)

if(NOT EXISTS "${SNAPSHOT}")
  message(FATAL_ERROR "check_snapshot: no file at ${SNAPSHOT}")
endif()
# The PNG signature, then the IHDR chunk: length, "IHDR", width and height (big-endian).
file(READ "${SNAPSHOT}" header LIMIT 24 HEX)
string(SUBSTRING "${header}" 0 16 signature)
string(SUBSTRING "${header}" 24 8 chunk)
string(SUBSTRING "${header}" 32 8 width)
string(SUBSTRING "${header}" 40 8 height)
math(EXPR width "0x${width}")
math(EXPR height "0x${height}")
if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT chunk STREQUAL "49484452")
  message(FATAL_ERROR "check_snapshot: ${SNAPSHOT} is not a PNG file (${header})")
endif()
if(NOT width EQUAL SNAPSHOT_WIDTH OR NOT height EQUAL SNAPSHOT_HEIGHT)
  message(FATAL_ERROR "check_snapshot: ${SNAPSHOT} is ${width} x ${height}, expected "
                      "${SNAPSHOT_WIDTH} x ${SNAPSHOT_HEIGHT}")
endif()
