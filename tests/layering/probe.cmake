# Builds the public probe, which must compile, then each private probe,
# which must fail because its header is not found.
function(build target result output)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

build(kvt_probe_public rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a public header did not compile with the libraries' usage requirements:\n${out}")
endif()

list(LENGTH PROBES n)
math(EXPR last "${n} - 1")
foreach(i RANGE ${last})
  list(GET PROBES ${i} target)
  list(GET HEADERS ${i} header)
  build(${target} rc out)
  if(rc EQUAL 0)
    message(FATAL_ERROR "\"${header}\" was reachable from outside the platform layer (${target} compiled)")
  endif()
  # GCC's words, then clang's.
  string(FIND "${out}" "${header}: No such file or directory" atGcc)
  string(FIND "${out}" "'${header}' file not found" atClang)
  if(atGcc EQUAL -1 AND atClang EQUAL -1)
    message(FATAL_ERROR "${target} failed, but not for want of \"${header}\":\n${out}")
  endif()
  message(STATUS "\"${header}\" is not reachable")
endforeach()
