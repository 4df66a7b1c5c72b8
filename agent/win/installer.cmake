# The installer's own steps (installer_action.cc), a DLL the MSI carries in its Binary table and runs as
# custom actions: the settings and password written from msiexec's properties, the firewall rule. Statically
# linked like the agent, so it needs only Windows's own DLLs.
add_library(eventlog-agent-installer SHARED
  installer_action.cc protected_file.cc win_text.cc)
target_include_directories(eventlog-agent-installer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(eventlog-agent-installer PRIVATE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE
                           _WIN32_WINNT=0x0601)
target_link_libraries(eventlog-agent-installer PRIVATE eventlog_agent_install msi ole32 oleaut32 uuid)
set_target_properties(eventlog-agent-installer PROPERTIES PREFIX "")
target_link_options(eventlog-agent-installer PRIVATE -static $<$<CONFIG:Release>:-s>)
