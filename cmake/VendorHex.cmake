# helmspire_vendor_hex(OUT ID): "0x7A11" -> "7a11", the four lower-case
# digits udev compares idVendor with.
function(helmspire_vendor_hex out id)
  math(EXPR value "${id}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${value}" 2 -1 digits)
  string(TOLOWER "${digits}" digits)
  string(LENGTH "${digits}" length)
  while(length LESS 4)
    set(digits "0${digits}")
    string(LENGTH "${digits}" length)
  endwhile()
  set(${out} "${digits}" PARENT_SCOPE)
endfunction()
