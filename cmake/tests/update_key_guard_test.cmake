# The update key guard: every spelling of the test key is recognised and stops a real
# configure of the project; other keys pass the guard.
# cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> [-DGENERATOR=<name>] -P <this>
include(${SOURCE_DIR}/cmake/UpdateKeyGuard.cmake)

set(spki "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t+YzfVkwuQBeAUnh6cMmyzHl1BrsPypMpPIVqZHG4UbQzUCXVujtPyHXU9orlaQf2BYt6YnjQ==")
set(point "BANrM9HsdSmXMtLfmM31ZMLkAXgFJ4enDJssx5dQa7D8qTKTyFamRxuFG0M1Al1bo7T8h11PaK5WkH9gWLemJ40=")
set(point_hex "04036b33d1ec75299732d2df98cdf564c2e40178052787a70c9b2cc797506bb0fca93293c856a6471b851b4335025d5ba3b4fc875d4f68ae56907f6058b7a6278d")

# Name|key pairs; a list of lists cannot hold semicolons, and no key here has one.
set(test_keys
    "document, as once written|${spki}"
    "bare point|${point}"
    "bare point without padding|BANrM9HsdSmXMtLfmM31ZMLkAXgFJ4enDJssx5dQa7D8qTKTyFamRxuFG0M1Al1bo7T8h11PaK5WkH9gWLemJ40"
    "document split over lines|MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t+YzfVkwuQBeAUn\nh6cMmyzHl1BrsPypMpPIVqZHG4UbQzUCXVujtPyHXU9orlaQf2BYt6YnjQ==\n"
    "document in PEM|-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t+YzfVkwuQBeAUn\nh6cMmyzHl1BrsPypMpPIVqZHG4UbQzUCXVujtPyHXU9orlaQf2BYt6YnjQ==\n-----END PUBLIC KEY-----\n"
    "document with spaces around| ${spki}\t"
    "document, URL-safe, no padding|MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEA2sz0ex1KZcy0t-YzfVkwuQBeAUnh6cMmyzHl1BrsPypMpPIVqZHG4UbQzUCXVujtPyHXU9orlaQf2BYt6YnjQ"
    "compressed point|AwNrM9HsdSmXMtLfmM31ZMLkAXgFJ4enDJssx5dQa7D8"
    "point behind other bytes|AAAA${point}"
    "point in hex|${point_hex}"
    "point in upper-case hex with colons|04:03:6B:33:D1:EC:75:29:97:32:D2:DF:98:CD:F5:64:C2:E4:01:78:05:27:87:A7:0C:9B:2C:C7:97:50:6B:B0:FC")
set(other_keys
    "another key|MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIZl6mf6q7yCaVy0VvSmOBooYedEPV/6EhodUQjzUikX1vRmO1xnZ084t3kqnp+Vr4s4DQitVYrDnkVJNaulqkA=="
    "no key|")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(entry IN LISTS test_keys other_keys)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} name)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 key)
  string(REPLACE "\\n" "\n" key "${key}")
  string(REPLACE "\\t" "\t" key "${key}")
  tarnhollow_is_test_update_key("${key}" is_test)
  list(FIND test_keys "${entry}" expected_test)
  if(expected_test EQUAL -1)
    if(is_test)
      message(SEND_ERROR "${name}: taken for the test key")
    endif()
    continue()
  endif()
  if(NOT is_test)
    message(SEND_ERROR "${name}: not recognised as the test key")
    continue()
  endif()
  if(key STREQUAL spki)
    continue()  # the spelling old build folders hold: cleared with a warning, not refused
  endif()
  # The project's own configure refuses it. The key comes in through a cache script, which
  # keeps line breaks that a -D argument would cut; the build folder is kept between runs so
  # the compiler is looked at once.
  file(WRITE "${WORK_DIR}.cmake"
       "set(TARNHOLLOW_UPDATE_KEY [==[${key}]==] CACHE STRING \"\" FORCE)\n")
  set(generator_args)
  if(GENERATOR)
    set(generator_args -G "${GENERATOR}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -C "${WORK_DIR}.cmake" -S "${SOURCE_DIR}"
                          -B "${WORK_DIR}" ${generator_args} -DTARNHOLLOW_TESTS=OFF
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "TARNHOLLOW_UPDATE_KEY is the public test key")
    message(SEND_ERROR "${name}: configure was not refused (exit ${rc}):\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}" "${WORK_DIR}.cmake")
