# Run by CPack after it has built the packages.
foreach(file IN LISTS CPACK_PACKAGE_FILES)
    if(file MATCHES "\\.ddeb$")
        execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/repair-dbgsym.sh ${file} RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "repairing ${file} failed")
        endif()
    endif()
endforeach()
