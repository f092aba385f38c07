# Every target of the project gets the same warning set; CI turns them into
# errors so that none can creep back in.
add_compile_options(-Wall -Wextra)
if(HELMSPIRE_WERROR)
  add_compile_options(-Werror)
endif()
