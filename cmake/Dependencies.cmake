# Libraries every part of the tree may use. A component that needs one more library finds it in
# its own CMakeLists.txt, so that this list stays what is really shared.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system filesystem thread chrono date_time serialization)
find_package(wxWidgets 3.2 REQUIRED COMPONENTS base)

# wxWidgets has no imported target in this CMake: wrap the base (non-GUI) part in one.
if(NOT TARGET orv::wxbase)
  add_library(orv_wxbase INTERFACE)
  add_library(orv::wxbase ALIAS orv_wxbase)
  target_include_directories(orv_wxbase SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(orv_wxbase INTERFACE ${wxWidgets_DEFINITIONS} wxUSE_GUI=0)
  separate_arguments(_orv_wx_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
  target_compile_options(orv_wxbase INTERFACE ${_orv_wx_flags})
  target_link_libraries(orv_wxbase INTERFACE ${wxWidgets_LIBRARIES})
endif()

# The windowing part of wxWidgets (GTK), for the user session's windows only. Its targets get
# the GUI build of the headers, so they must not take orv::wxbase's definitions: they link the
# agent's libraries with $<LINK_ONLY:...> (see CORE/Business/User/GUI).
function(orv_define_wxgui)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)
  add_library(orv_wxgui INTERFACE)
  add_library(orv::wxgui ALIAS orv_wxgui)
  target_include_directories(orv_wxgui SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
  target_compile_definitions(orv_wxgui INTERFACE ${wxWidgets_DEFINITIONS})
  separate_arguments(_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
  target_compile_options(orv_wxgui INTERFACE ${_flags})
  target_link_libraries(orv_wxgui INTERFACE ${wxWidgets_LIBRARIES})
endfunction()
if(NOT TARGET orv::wxgui)
  orv_define_wxgui()
endif()

# The benchmarks use the test support library (platform roots, test servers, signed packages),
# which is built on GoogleTest.
if(ORV_BUILD_TESTS OR ORV_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(ORV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
