# quelvar_status_view: the test view that keeps what an attempt showed and how
# it ended (status_view.h). Included by tests/ and by bench/, which builds
# without the tests too; the first to include it defines it.
if(NOT TARGET quelvar_status_view)
  add_library(quelvar_status_view STATIC ${CMAKE_CURRENT_LIST_DIR}/status_view.cc)
  target_link_libraries(quelvar_status_view PUBLIC quelvar_update)
endif()
