# cmake -DNM=... -DDLLTOOL=... -DIMPLIB=<lib.a> -DDLL=<name.dll> -DOUT=<delay lib.a> -P delay_import.cmake
#
# Makes a delay-import library with every function of an import library, so
# that the DLL is loaded on first use by the executable's own code (which
# restricts the search to the system folder) and not by the loader, which
# would take a copy planted beside the executable first.
execute_process(COMMAND ${NM} ${IMPLIB} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm ${IMPLIB} failed")
endif()
string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@?$]+" imps "${syms}")
set(names "")
foreach(i ${imps})
  string(REGEX REPLACE ".*__imp_" "" n "${i}")
  list(APPEND names "${n}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "no functions in ${IMPLIB}")
endif()
string(REPLACE ";" "\n" body "${names}")
set(def "${OUT}.def")
file(WRITE ${def} "LIBRARY ${DLL}\nEXPORTS\n${body}\n")
execute_process(COMMAND ${DLLTOOL} --input-def ${def} --dllname ${DLL} --output-delaylib ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool for ${DLL} failed")
endif()
