# pytest files as ctest entries, one entry per file, so that `ctest -j` spreads them over the
# processors and `ctest -R test_drives` runs one file.
include_guard(GLOBAL)

# Debian's pytest lives with /usr/bin/python3; the python3 first on PATH may have none.
find_program(TARN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

# tarn_pytest_files(PREFIX FOLDER [PARTS STEM=N ...] [COST STEM=SECONDS ...] [ENVIRONMENT VAR=VALUE ...])
#
# Adds the entry PREFIX.STEM for each FOLDER/STEM.py (test_*.py), run from the build folder
# with a temporary folder of its own, BUILD/Testing/pytest/ENTRY, that pytest empties when the
# entry starts again and that is left for a look after a failure. A file named in PARTS runs
# as N entries PREFIX.STEM.1 ... PREFIX.STEM.N that deal its tests out between them in turn
# (the conftest.py's --tarn-part option), so that one long file does not hold up the run.
# COST is the expected time of one entry (of each part), so that ctest starts the long ones
# first on a fresh build, before it has times of its own.
function(tarn_pytest_files prefix folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PARTS;COST;ENVIRONMENT")
  file(GLOB files CONFIGURE_DEPENDS ${folder}/test_*.py)
  foreach(file IN LISTS files)
    get_filename_component(stem ${file} NAME_WE)
    set(parts 1)
    set(cost 0)
    foreach(entry IN LISTS arg_PARTS)
      if(entry MATCHES "^${stem}=([0-9]+)$")
        set(parts ${CMAKE_MATCH_1})
      endif()
    endforeach()
    foreach(entry IN LISTS arg_COST)
      if(entry MATCHES "^${stem}=([0-9]+)$")
        set(cost ${CMAKE_MATCH_1})
      endif()
    endforeach()
    foreach(part RANGE 1 ${parts})
      set(name ${prefix}.${stem})
      set(select)
      if(parts GREATER 1)
        set(name ${name}.${part})
        set(select --tarn-part=${part}/${parts})
      endif()
      add_test(NAME ${name}
        COMMAND ${TARN_PYTHON3} -m pytest -q -p no:cacheprovider
                --basetemp=${CMAKE_BINARY_DIR}/Testing/pytest/${name} ${select} ${file}
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}" COST ${cost})
    endforeach()
  endforeach()
endfunction()
