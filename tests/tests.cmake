# Test registrations that are not GoogleTest binaries; included by the top CMakeLists.txt.

find_program(CORVANE_NODE node)
if(CORVANE_NODE)
  # Page logic without a browser.
  add_test(NAME page_logic
    COMMAND ${CORVANE_NODE} --test ${CMAKE_SOURCE_DIR}/tests/page/logic.test.js ${CMAKE_SOURCE_DIR}/tests/page/vaultlogic.test.js
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/page)
  set_tests_properties(page_logic PROPERTIES LABELS page TIMEOUT 120)

  # Every other *.test.js runs against the test host: the real page in headless Chromium, and the host's own
  # connections (testhost.test.js).
  file(GLOB CORVANE_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/page/*.test.js)
  list(REMOVE_ITEM CORVANE_PAGE_TESTS ${CMAKE_SOURCE_DIR}/tests/page/logic.test.js
    ${CMAKE_SOURCE_DIR}/tests/page/vaultlogic.test.js)
  list(SORT CORVANE_PAGE_TESTS)
  # One CTest entry per file, so a file that fails under load is run again on its own.
  foreach(page_test ${CORVANE_PAGE_TESTS})
    get_filename_component(page_name ${page_test} NAME_WE)
    add_test(NAME page_${page_name}
      COMMAND ${CMAKE_COMMAND} -E env
        CORVANE_TESTHOST=$<TARGET_FILE:corvane-testhost>
        CORVANE_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/page-artifacts
        ${CORVANE_NODE} --test ${page_test}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests/page)
    # Bounds for a loaded machine (CPU burners beside the tests): a passing run takes a fraction of them.
    set_tests_properties(page_${page_name} PROPERTIES LABELS page TIMEOUT 1800 COST 1000)
  endforeach()
endif()

# The real program's window under Xvfb (exit 77 = skipped when Xvfb is missing).
if(TARGET corvane)
  find_package(X11 REQUIRED)
  add_executable(corvane-window-tool tests/window/window_tool.cpp)
  target_link_libraries(corvane-window-tool PRIVATE PkgConfig::GTK X11::X11)
  add_test(NAME window_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/smoke.sh $<TARGET_FILE:corvane> $<TARGET_FILE:corvane-window-tool>
      ${CMAKE_BINARY_DIR}/window-smoke)
  set_tests_properties(window_smoke PROPERTIES LABELS window TIMEOUT 1500 SKIP_RETURN_CODE 77 COST 500)
  add_test(NAME window_looks
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/looks.sh $<TARGET_FILE:corvane> ${CMAKE_BINARY_DIR}/window-looks)
  set_tests_properties(window_looks PROPERTIES LABELS window TIMEOUT 1500 SKIP_RETURN_CODE 77 COST 500)
  # The same window with its service address, CAs and update key taken from its command line, for the
  # update test against a loopback manifest server.
  add_executable(corvane-window-test tests/window/service_settings.cpp tests/window/page_script.cpp)
  target_link_libraries(corvane-window-test PRIVATE corvane_window)
  add_test(NAME window_update
    COMMAND ${CMAKE_SOURCE_DIR}/tests/window/update.sh $<TARGET_FILE:corvane-window-test>
      $<TARGET_FILE:corvane-window-tool> ${CMAKE_BINARY_DIR}/window-update)
  set_tests_properties(window_update PROPERTIES LABELS window TIMEOUT 1500 SKIP_RETURN_CODE 77 COST 500)
endif()
