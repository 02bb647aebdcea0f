zv_test(core_services_password_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PasswordStoreTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SecretServiceSession.cpp
  LIBS zv_core PkgConfig::OPENSSL
  TOOLS secret-tool)
zv_fuzz(core_services_stored_password_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stored_password_fuzz.cpp
  LIBS zv_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/stored_password)
