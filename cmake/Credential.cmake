# Checks the developer credential and scrambles it into the 16-bit table that
# the launcher unscrambles at run time, so that the plain value never reaches
# the executable.
string(LENGTH "${ZMP_DEVELOPER_KEY}" _zmp_key_length)
if(NOT _zmp_key_length EQUAL 55)
  message(FATAL_ERROR "ZMP_DEVELOPER_KEY must be exactly 55 characters long; it has ${_zmp_key_length}")
endif()
if(NOT ZMP_DEVELOPER_KEY MATCHES "^[ -~]+$")
  message(FATAL_ERROR "ZMP_DEVELOPER_KEY must hold printable ASCII characters only (space to tilde)")
endif()
if(NOT ZMP_CREDENTIAL_BASE MATCHES "^[0-9]+$" OR ZMP_CREDENTIAL_BASE GREATER 255)
  message(FATAL_ERROR "ZMP_CREDENTIAL_BASE must be a number from 0 to 255; it is '${ZMP_CREDENTIAL_BASE}'")
endif()

string(HEX "${ZMP_DEVELOPER_KEY}" _zmp_key_hex)
set(_zmp_entries "")
foreach(_j RANGE 54)
  math(EXPR _pos "${_j} * 2")
  string(SUBSTRING "${_zmp_key_hex}" ${_pos} 2 _byte)
  # The high byte carries noise: only the low byte takes part.
  math(EXPR _entry "(((${_j} * 157 + 91) % 256) << 8) | (0x${_byte} ^ ((${ZMP_CREDENTIAL_BASE} - ${_j}) & 255))"
       OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND _zmp_entries "    ${_entry},\n")
endforeach()
set(ZMP_CREDENTIAL_TABLE "${_zmp_entries}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/credential_table.h.in
               ${CMAKE_BINARY_DIR}/generated/credential_table.h @ONLY)

# The plain value, for the test that unscrambles the table; never compiled
# into zmp.
string(REPLACE "\\" "\\\\" _zmp_key_c "${ZMP_DEVELOPER_KEY}")
string(REPLACE "\"" "\\\"" _zmp_key_c "${_zmp_key_c}")
set(ZMP_DEVELOPER_KEY_C "${_zmp_key_c}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/developer_key.h.in
               ${CMAKE_BINARY_DIR}/generated/test/developer_key.h @ONLY)
