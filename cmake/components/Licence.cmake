# SPDX-License-Identifier: GPL-3.0-or-later
# Licence: every tracked source names its licence in an SPDX line, as debian/copyright says.
if(CORVALIN_TESTS)
  add_test(NAME Licences COMMAND sh ${PROJECT_SOURCE_DIR}/Tests/LicenceTest.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(Licences PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
endif()
