# Checks that the committed list of the page's service paths is what the
# generator writes from the route table now.
execute_process(COMMAND ${GEN} OUTPUT_VARIABLE generated RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "korva-api-paths-gen failed (${result})")
endif()
file(READ ${COMMITTED} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${COMMITTED} is not what the route table (core/model/route_table.hpp) gives. "
                      "Regenerate it with\n  cmake --build <build folder> --target korva-write-api-paths\n"
                      "and commit the result.")
endif()
