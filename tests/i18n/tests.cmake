# Language tables of the page: structure, placeholders and quoted texts.
add_test(NAME i18n.test_tables
         COMMAND python3 -m unittest -v test_tables
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
