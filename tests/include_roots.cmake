# Checks what a target's include roots let its files include: every header of
# REACHES must lie under one of ROOTS, none of MISSES may. CTest runs it with
#   cmake -DTARGET=name -DROOTS=dir|dir -DPROJECT=dir|dir -DREACHES=header|header -DMISSES=header|header
#         -P include_roots.cmake
# where ROOTS are the target's include directories, its own and those it gets
# from what it links. Only roots inside PROJECT (the source and the build
# folder, "|"-separated) count for MISSES: a system header of the same name
# is none of the layers' business.
string(REPLACE "|" ";" roots "${ROOTS}")
string(REPLACE "|" ";" reaches "${REACHES}")
string(REPLACE "|" ";" misses "${MISSES}")
string(REPLACE "|" ";" project "${PROJECT}")
set(faults "")
foreach(header IN LISTS reaches)
  set(found FALSE)
  foreach(root IN LISTS roots)
    if(EXISTS ${root}/${header})
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    list(APPEND faults "${TARGET} cannot include \"${header}\"")
  endif()
endforeach()
set(own_roots "")
foreach(root IN LISTS roots)
  foreach(folder IN LISTS project)
    string(FIND "${root}/" "${folder}/" at)
    if(at EQUAL 0)
      list(APPEND own_roots ${root})
    endif()
  endforeach()
endforeach()
foreach(header IN LISTS misses)
  foreach(root IN LISTS own_roots)
    if(EXISTS ${root}/${header})
      list(APPEND faults "${TARGET} can include \"${header}\" through ${root}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
