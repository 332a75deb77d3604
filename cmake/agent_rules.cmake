# The assistant's safety rules: sidecar/agent/safety_rules.json is the one copy, read by the page's
# build (a JSON import) and compiled into the backend here as a byte table. Editing the file re-runs
# the configuration, which rewrites the table only when the bytes changed.
set(QV_SAFETY_RULES ${CMAKE_SOURCE_DIR}/sidecar/agent/safety_rules.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_SAFETY_RULES})
file(READ ${QV_SAFETY_RULES} qv_rules_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," qv_rules_bytes "${qv_rules_hex}")
set(qv_rules_cpp ${CMAKE_BINARY_DIR}/generated/safety_rules_data.cpp)
file(WRITE ${qv_rules_cpp}.new
  "// Generated from sidecar/agent/safety_rules.json by cmake/agent_rules.cmake.\n"
  "#include <string_view>\nnamespace qv::agent::rules {\n"
  "static const unsigned char DATA[] = {${qv_rules_bytes}};\n"
  "std::string_view rules_json() { return {reinterpret_cast<const char*>(DATA), sizeof DATA}; }\n"
  "}  // namespace qv::agent::rules\n")
configure_file(${qv_rules_cpp}.new ${qv_rules_cpp} COPYONLY)
target_sources(qv_agent PRIVATE ${qv_rules_cpp})

# Unicode regular expressions (Boost.Regex over ICU) for the rules.
find_package(ICU REQUIRED COMPONENTS uc i18n data)
target_link_libraries(qv_agent PUBLIC ICU::uc ICU::i18n ICU::data)
