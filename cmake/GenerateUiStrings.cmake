# Generates the C++ arrays of the UI string table from its TSV source.
#   cmake -DINPUT=<ui-strings.tsv> -DOUTPUT=<file.cpp> -P GenerateUiStrings.cmake
# Each line: index <TAB> key <TAB> English text. Lines that are empty or start with "#" are skipped.
# The build fails unless the indices run 0, 1, 2, ... without gaps, there are exactly 1082 entries,
# every key is letters, digits and underscores, and no two keys are equal when case is ignored.
cmake_minimum_required(VERSION 3.16)

set(expected_count 1082)

if(NOT INPUT OR NOT OUTPUT)
    message(FATAL_ERROR "GenerateUiStrings: INPUT and OUTPUT must be given")
endif()
file(READ "${INPUT}" content)

# Semicolons separate CMake list elements; park them in a control character that a text cannot hold.
string(ASCII 1 semi)
string(REPLACE ";" "${semi}" content "${content}")
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

set(count 0)
set(line_no 0)
set(lower_keys "")
set(texts "")
set(keys "")
foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    string(FIND "${line}" "\t" tab1)
    if(tab1 LESS 0)
        message(FATAL_ERROR "${INPUT}:${line_no}: expected index, key and text separated by tabs")
    endif()
    string(SUBSTRING "${line}" 0 ${tab1} index)
    math(EXPR rest_start "${tab1} + 1")
    string(SUBSTRING "${line}" ${rest_start} -1 rest)
    string(FIND "${rest}" "\t" tab2)
    if(tab2 LESS 0)
        message(FATAL_ERROR "${INPUT}:${line_no}: expected index, key and text separated by tabs")
    endif()
    string(SUBSTRING "${rest}" 0 ${tab2} key)
    math(EXPR text_start "${tab2} + 1")
    string(SUBSTRING "${rest}" ${text_start} -1 text)

    if(NOT index STREQUAL "${count}")
        message(FATAL_ERROR "${INPUT}:${line_no}: index '${index}' found where ${count} was expected")
    endif()
    if(NOT key MATCHES "^[A-Za-z0-9_]+$")
        message(FATAL_ERROR "${INPUT}:${line_no}: key '${key}' must be letters, digits and underscores")
    endif()
    if(text MATCHES "\t")
        message(FATAL_ERROR "${INPUT}:${line_no}: the text holds a tab character")
    endif()
    string(TOLOWER "${key}" lower)
    list(FIND lower_keys "${lower}" seen)
    if(NOT seen EQUAL -1)
        message(FATAL_ERROR "${INPUT}:${line_no}: key '${key}' repeats entry ${seen} (case ignored)")
    endif()
    list(APPEND lower_keys "${lower}")

    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "?" "\\?" text "${text}")  # no trigraphs
    string(APPEND texts "    \"${text}\",\n")
    string(APPEND keys "    \"${key}\",\n")
    math(EXPR count "${count} + 1")
endforeach()

if(NOT count EQUAL expected_count)
    message(FATAL_ERROR "${INPUT}: ${count} entries, the table must have exactly ${expected_count}")
endif()

set(out "// Generated from ui-strings.tsv by GenerateUiStrings.cmake. Do not edit.\n\n")
string(APPEND out "#include \"support/ui-string.h\"\n\n")
string(APPEND out "extern const char *const uiStringDefaultTexts[UiStringCount];\n")
string(APPEND out "extern const char *const uiStringDefaultKeys[UiStringCount];\n\n")
string(APPEND out "const char *const uiStringDefaultTexts[UiStringCount] = {\n${texts}};\n\n")
string(APPEND out "const char *const uiStringDefaultKeys[UiStringCount] = {\n${keys}};\n")
string(REPLACE "${semi}" ";" out "${out}")

# Rewriting an unchanged file would rebuild the table for nothing.
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" previous)
    if(previous STREQUAL out)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
