# End-to-end scenarios: bin/kelto built against loopback copies of the
# builder and product sites, driven with real input, a real browser, a real
# notification server and a real window manager.
#
# e2e_variant builds that app in <build>/e2e-variant (ports and certificate
# chosen at test time); every scenario then runs in a desktop session of its
# own (tests/e2e/run), one after another: they share the variant's
# single-instance socket.
if(NOT KELTO_E2E_VARIANT)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(e2e_dir ${CMAKE_CURRENT_LIST_DIR})
  set(e2e_variant ${CMAKE_BINARY_DIR}/e2e-variant)
  set(e2e_build_type ${CMAKE_BUILD_TYPE})
  if(NOT e2e_build_type)
    set(e2e_build_type RelWithDebInfo)
  endif()

  # The build takes four of CTest's job slots, so the tests beside it keep
  # their share of the machine.
  add_test(NAME e2e_variant
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${e2e_dir} PYTHONDONTWRITEBYTECODE=1 KELTO_E2E_BUILD_JOBS=4
            ${Python3_EXECUTABLE} -m harness.variant ${PROJECT_SOURCE_DIR} ${e2e_variant} ${e2e_build_type})
  set_tests_properties(e2e_variant PROPERTIES
    LABELS e2e TIMEOUT 1500 PROCESSORS 4 FIXTURES_SETUP kelto_e2e_variant)

  foreach(scenario signin fallback popups notifications shell)
    add_test(NAME e2e_${scenario}
      COMMAND ${e2e_dir}/run ${Python3_EXECUTABLE} ${e2e_variant}/e2e-state.json ${scenario})
    set_tests_properties(e2e_${scenario} PROPERTIES
      LABELS e2e TIMEOUT 600
      FIXTURES_REQUIRED kelto_e2e_variant
      RESOURCE_LOCK kelto_e2e_app
      ENVIRONMENT "KELTO_E2E_SCREENSHOTS=${CMAKE_BINARY_DIR}/e2e-screenshots")
  endforeach()
endif()
