# The product coordinator behind the operation facade and the worker port
# that every worker request of the desktop layer goes through. They live in
# the shell core, which builds the facade; no toolkit.
if(TARGET desktop_core AND TARGET sc_operations AND TARGET sc_transcript_retry AND TARGET sc_retention)
  set(DESKTOP_PRODUCT_SRC ${CMAKE_CURRENT_LIST_DIR}/../../src)
  target_sources(desktop_core PRIVATE
    ${DESKTOP_PRODUCT_SRC}/worker_port.cpp
    ${DESKTOP_PRODUCT_SRC}/product_coordinator.cpp)
  target_link_libraries(desktop_core PUBLIC sc_operations sc_transcript_retry sc_retention sc_meeting)
endif()
