# Recognises the public test key of update packages, whose private half is in the repository,
# however it is written: Base64 (standard or URL-safe, with or without padding or white space)
# of a SubjectPublicKeyInfo or of the bare point (uncompressed or compressed), PEM, or hex. The
# test is on the key's value: its X coordinate anywhere in the decoded bytes.

set(TARNHOLLOW_TEST_UPDATE_KEY_X
    "036b33d1ec75299732d2df98cdf564c2e40178052787a70c9b2cc797506bb0fc")

# Lower-case hex of the bytes that Base64 `text` (alphabet characters only, no padding) stands
# for; trailing bits that make no whole byte are dropped.
function(_tarnhollow_base64_hex text out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(digits "0123456789abcdef")
  set(hex "")
  set(acc 0)
  set(bits 0)
  string(LENGTH "${text}" n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${text}" ${i} 1 c)
      string(FIND "${alphabet}" "${c}" v)
      math(EXPR acc "((${acc} << 6) | ${v}) & 4095")
      math(EXPR bits "${bits} + 6")
      if(bits GREATER_EQUAL 8)
        math(EXPR bits "${bits} - 8")
        math(EXPR hi "(${acc} >> (${bits} + 4)) & 15")
        math(EXPR lo "(${acc} >> ${bits}) & 15")
        string(SUBSTRING "${digits}" ${hi} 1 h)
        string(SUBSTRING "${digits}" ${lo} 1 l)
        string(APPEND hex "${h}${l}")
      endif()
    endforeach()
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when `key` is the test key in any spelling, else FALSE.
function(tarnhollow_is_test_update_key key out)
  set(x "${TARNHOLLOW_TEST_UPDATE_KEY_X}")
  # Hex, with or without separators.
  string(TOLOWER "${key}" lower)
  string(REGEX REPLACE "[^0-9a-f]" "" as_hex "${lower}")
  string(FIND "${as_hex}" "${x}" at)
  if(NOT at EQUAL -1)
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  # Base64: PEM armour lines go, URL-safe letters become standard ones, everything outside the
  # alphabet goes, and each run ended by padding is decoded on its own.
  string(REGEX REPLACE "-----[^-\n]*-----" "" text "${key}")
  string(REPLACE "-" "+" text "${text}")
  string(REPLACE "_" "/" text "${text}")
  string(REGEX REPLACE "[^A-Za-z0-9+/=]" "" text "${text}")
  string(REGEX REPLACE "=+" ";" runs "${text}")
  set(decoded "")
  foreach(run IN LISTS runs)
    _tarnhollow_base64_hex("${run}" part)
    string(APPEND decoded "${part}")
  endforeach()
  string(FIND "${decoded}" "${x}" at)
  if(NOT at EQUAL -1)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
