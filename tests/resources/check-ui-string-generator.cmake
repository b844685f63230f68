# Runs the UI string generator on broken copies of the real table and expects each to be refused
# with a message that names the fault; the real table itself must pass.
cmake_minimum_required(VERSION 3.16)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(READ "${TABLE}" table)

function(expect name content expected_result expected_message)
    set(input "${WORK_DIR}/${name}.tsv")
    file(WRITE "${input}" "${content}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${WORK_DIR}/${name}.cpp -P ${GENERATOR}
        RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
    if(expected_result EQUAL 0)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "${name}: refused: ${errors}")
        endif()
    else()
        if(result EQUAL 0)
            message(FATAL_ERROR "${name}: accepted a broken table")
        endif()
        string(REGEX REPLACE "[ \n]+" " " errors "${errors}")
        if(NOT errors MATCHES "${expected_message}")
            message(FATAL_ERROR "${name}: unexpected message: ${errors}")
        endif()
    endif()
endfunction()

expect(real "${table}" 0 "")

string(REGEX REPLACE "1081\treserved_1081\t[^\n]*\n$" "" short "${table}")
expect(short "${short}" 1 "1081 entries")

string(APPEND long "${table}" "1082\treserved_1082\tReserved text 1082\n")
expect(long "${long}" 1 "1083 entries")

string(REPLACE "5\treserved_0005\t" "5\tRESERVED_0004\t" upper_duplicate "${table}")
expect(upper_duplicate "${upper_duplicate}" 1 "RESERVED_0004' repeats entry 4")

string(REPLACE "7\treserved_0007\t" "7\treserved_0006\t" duplicate "${table}")
expect(duplicate "${duplicate}" 1 "repeats entry 6")

string(REPLACE "\n9\treserved_0009\t" "\n10\treserved_0009\t" gap "${table}")
expect(gap "${gap}" 1 "index '10' found where 9 was expected")

string(REPLACE "3\treserved_0003\t" "3\treserved 0003\t" bad_key "${table}")
expect(bad_key "${bad_key}" 1 "must be letters, digits and underscores")

# Brackets group CMake list elements: an unmatched one must neither join lines nor get lost.
string(REPLACE "2\treserved_0002\tReserved text 0002" "2\treserved_0002\t[Beta; 2] x]" brackets "${table}")
expect(brackets "${brackets}" 0 "")
file(READ "${WORK_DIR}/brackets.cpp" generated)
string(FIND "${generated}" "\"[Beta; 2] x]\",\n    \"Reserved text 0003\"," found)
if(found EQUAL -1)
    message(FATAL_ERROR "brackets: the text did not come through unchanged")
endif()
