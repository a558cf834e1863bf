cmake_minimum_required(VERSION 3.25)
# Runs the generator of the transition header on the real table (which must pass) and on
# tables with one bad row each (each of which must fail).
file(MAKE_DIRECTORY ${WORK})
function(generate tsv expect_ok)
  execute_process(COMMAND ${CMAKE_COMMAND} -DIN=${tsv} -DOUT=${WORK}/out.h -P ${GENERATOR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the table ${tsv} was refused: ${err}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    file(READ ${tsv} text)
    message(FATAL_ERROR "a bad table was taken:\n${text}")
  endif()
endfunction()

generate(${TABLE} TRUE)
set(good "normal\ttrip\t*\tunacknowledged\n")
set(bad_rows
  "normal\ttrip\tunacknowledged\n"                       # three fields
  "normal\ttrip\t*\tunacknowledged\textra\n"             # five fields
  "normal\ttrip\tsometimes\tunacknowledged\n"            # unknown condition
  "normal\ttrip\t*\tpanicking\n"                         # unknown state
  "normal\tblink\t*\tunacknowledged\n"                   # unknown event
  "normal trip * unacknowledged\n"                       # spaces for tabs
  "normal\ttrip\tactive\tshelved\n"                      # overlaps the row above
)
set(n 0)
foreach(row IN LISTS bad_rows)
  math(EXPR n "${n} + 1")
  file(WRITE ${WORK}/bad${n}.tsv "# state\tevent\tcondition\tnext\n${good}${row}")
  generate(${WORK}/bad${n}.tsv FALSE)
endforeach()
