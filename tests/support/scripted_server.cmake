# The scripted HTTP(S) server reads its test identities from tests/data/tls.
target_compile_definitions(corvane_test_support PRIVATE CORVANE_TLS_DATA_DIR="${CORVANE_TEST_DATA_DIR}/tls")
