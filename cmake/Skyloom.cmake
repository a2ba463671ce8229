# Shared build settings and the helpers every folder uses.

add_library(skyloom_options INTERFACE)
target_compile_options(skyloom_options INTERFACE -Wall -Wextra)
if(SKYLOOM_WERROR)
  target_compile_options(skyloom_options INTERFACE -Werror)
endif()
# g++ 12 at -O2 and above reports overlaps that cannot happen inside inlined std::string
# assignments; the Debug build keeps the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(skyloom_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endif()
if(SKYLOOM_SANITIZE)
  # float-cast-overflow is not part of "undefined" in g++: numbers from files and servers reach
  # integer conversions, so the tests check it too.
  target_compile_options(skyloom_options INTERFACE -fsanitize=address,undefined,float-cast-overflow
                                                   -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(skyloom_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
  # Some 230 sanitized programs of up to 250 MB each: debug sections compressed when linked.
  target_link_options(skyloom_options INTERFACE -gz)
endif()
if(SKYLOOM_FUZZ)
  target_compile_options(skyloom_options INTERFACE -fsanitize=fuzzer-no-link,address)
  target_link_options(skyloom_options INTERFACE -fsanitize=address)
endif()

# Every test program links the whole static libraries (some 120 MB of sanitized code each): lld
# links them in half the time of ld.bfd. The default linker stays when lld is not installed.
option(SKYLOOM_LLD "Link with lld when it is installed" ON)
if(SKYLOOM_LLD)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld)
  check_cxx_source_compiles("int main() { return 0; }" SKYLOOM_HAVE_LLD)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(SKYLOOM_HAVE_LLD)
    target_link_options(skyloom_options INTERFACE -fuse-ld=lld)
  endif()
endif()
# The test programs share one precompiled header (testsupport/CMakeLists.txt).
option(SKYLOOM_TEST_PCH "Precompile the headers the test programs share" ON)

# skyloom_library(NAME [FOLDERS ...] [DEPS ...]): a library of every .cpp in the calling
# folder, or in each of the named sub-folders (one per layer); includes stay flat, so each
# folder is on the include path.
function(skyloom_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_FOLDERS)
    set(dirs)
    foreach(folder ${ARG_FOLDERS})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
        list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
      endif()
    endforeach()
  endif()
  set(sources)
  foreach(dir ${dirs})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(SKYLOOM_SHARED_LIBS)
    add_library(${name} SHARED ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${dirs} ${CMAKE_CURRENT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC skyloom_options ${ARG_DEPS})
  set_property(TARGET ${name} PROPERTY SKYLOOM_DIRS ${dirs})
endfunction()

# skyloom_test_paths(TARGET NAME PATH [NAME PATH ...]): each NAME, in TARGET's sources, names the
# file or folder PATH of this build or of its sources as the tests' DWTest::buildPath finds it
# when they run, relative to the build's root: no compile command then holds an absolute path, and
# a compiler cache serves the same sources built in another folder.
function(skyloom_test_paths target)
  set(definitions)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name path)
    list(APPEND definitions
         "${name}=DWTest::buildPath(\"$<PATH:RELATIVE_PATH,${path},${CMAKE_BINARY_DIR}>\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# How this machine gives a test program a network namespace of its own (testsupport/own_netns.sh:
# "root", "user", or empty when it cannot).
if(SKYLOOM_TESTS AND NOT DEFINED SKYLOOM_TEST_NETNS)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/testsupport/own_netns.sh --probe
                  OUTPUT_VARIABLE netns_form OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(SKYLOOM_TEST_NETNS "${netns_form}" CACHE STRING
      "How test programs get a network namespace of their own (root, user, or empty: none)")
endif()
# And whether that form gives a process namespace as well, for the programs that stop agents.
if(SKYLOOM_TESTS AND SKYLOOM_TEST_NETNS AND NOT DEFINED SKYLOOM_TEST_PIDNS)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/testsupport/own_netns.sh --probe-pid
                          ${SKYLOOM_TEST_NETNS}
                  RESULT_VARIABLE pidns_result OUTPUT_QUIET ERROR_QUIET)
  if(pidns_result EQUAL 0)
    set(pidns ON)
  else()
    set(pidns OFF)
  endif()
  set(SKYLOOM_TEST_PIDNS ${pidns} CACHE BOOL
      "Whether test programs that stop agents get a process namespace of their own")
endif()

# skyloom_tests(LIB): one test program per tests/*Test.cpp, linked with LIB and the test support
# library (whose main gives every program its own data folder), registered with CTest.
function(skyloom_tests lib)
  if(NOT SKYLOOM_TESTS)
    return()
  endif()
  include(GoogleTest)
  get_property(dirs TARGET ${lib} PROPERTY SKYLOOM_DIRS)
  # Test helpers built on a library (testsupport/CLI*.cpp on the client library): one static
  # library linked into that library's test programs.
  set(lib_support)
  if(lib STREQUAL "tov_client_lib")
    file(GLOB client_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/testsupport/CLI*.cpp)
    if(client_support)
      add_library(skyloom_client_testsupport STATIC ${client_support})
      target_include_directories(skyloom_client_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/testsupport)
      target_link_libraries(skyloom_client_testsupport PUBLIC ${lib} skyloom_testsupport)
      set(lib_support skyloom_client_testsupport)
    endif()
  endif()
  set(tests)
  foreach(dir ${dirs})
    file(GLOB dir_tests CONFIGURE_DEPENDS ${dir}/tests/*Test.cpp)
    list(APPEND tests ${dir_tests})
  endforeach()
  foreach(src ${tests})
    get_filename_component(test ${src} NAME_WE)
    add_executable(${test} ${src})
    get_filename_component(test_dir ${src} DIRECTORY)
    target_include_directories(${test} PRIVATE ${test_dir})
    if(SKYLOOM_TEST_PCH)
      target_precompile_headers(${test} REUSE_FROM skyloom_testsupport)
    endif()
    target_link_libraries(${test} PRIVATE ${lib} ${lib_support} skyloom_testsupport GTest::gtest
                                          GTest::gmock)
    # *LiveTest programs compare readings of the whole machine with other tools: they run
    # alone, under the label "live". Tests named "AsRoot..." need root (they skip otherwise)
    # and carry the label "root", so that a run can pick them (ctest -L root) or leave them out
    # (ctest -LE root).
    file(STRINGS ${src} root_tests REGEX "TEST(_F)?\\([A-Za-z0-9_]+, *AsRoot")
    # Programs that run the real agent (whose client binds the local interface's fixed ports and
    # leaves when it finds another agent there), the local interface's server, or real peers on
    # ports picked free: each runs in a network namespace of its own where the machine can make
    # one, so that neither another run nor an agent the user runs meets it; elsewhere the agent
    # programs take turns.
    # No TIMEOUT of their own: ./dev test gives every test one scaled by the machine's load,
    # which only ends a test that hangs (by hand: ctest --timeout).
    set(props)
    file(STRINGS ${src} agent_runs REGEX "skyloom_agent\"|SKYLOOM_AGENT_PATH|\"AgentFixture.h\"")
    file(STRINGS ${src} port_runs REGEX "\"[A-Za-z]+Peer.h\"|\"CLILocalhostServer.h\"")
    # The uninstall program asks the local interface's ports whether an agent runs: one the user
    # runs would answer it.
    file(STRINGS ${src} asks_agent REGEX "SKYLOOM_UNINSTALL_PATH")
    # Programs that run a stopper (the agent's --stop, the console's stop, the uninstaller, an
    # install over a running agent), which ends every agent of the user by its name, say so in a
    # line of their own; they get a process namespace too, where it can be had, and run alone
    # where not: a stop reaches the agents of every test beside it and the user's own.
    file(STRINGS ${src} stops_agents REGEX "^// skyloom-test: own-pid-namespace$")
    set(own_pid)
    if(stops_agents AND SKYLOOM_TEST_NETNS AND SKYLOOM_TEST_PIDNS)
      set(own_pid --pid)
    elseif(stops_agents)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    if((agent_runs OR port_runs OR asks_agent OR own_pid) AND SKYLOOM_TEST_NETNS
       AND NOT test MATCHES "LiveTest$")
      set_property(TARGET ${test} PROPERTY CROSSCOMPILING_EMULATOR
                   ${CMAKE_SOURCE_DIR}/testsupport/own_netns.sh ${own_pid} ${SKYLOOM_TEST_NETNS})
    elseif(agent_runs OR asks_agent)
      list(APPEND props RESOURCE_LOCK local_interface_ports)
    endif()
    # Each program lists its cases when it is linked, beside the build's other steps: listed
    # before the tests start, the some 280 sanitized programs took their turns one at a time.
    # A program that runs no agent and no peer runs its cases in one process: started once per
    # case, such a program spent most of its time starting (the sanitized libraries' relocations)
    # and ctest's parallel runs buy little for cases of a fraction of a second.
    if(NOT (agent_runs OR port_runs OR asks_agent OR root_tests) AND NOT test MATCHES "LiveTest$")
      add_test(NAME ${test} COMMAND ${test})
      if(props)
        set_tests_properties(${test} PROPERTIES ${props})
      endif()
    elseif(test MATCHES "LiveTest$")
      gtest_discover_tests(${test} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
                           PROPERTIES ${props} RUN_SERIAL TRUE LABELS live)
    elseif(root_tests)
      gtest_discover_tests(${test} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
                           TEST_FILTER "-*.AsRoot*" PROPERTIES ${props})
      gtest_discover_tests(${test} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
                           TEST_FILTER "*.AsRoot*" PROPERTIES ${props} LABELS root)
    else()
      gtest_discover_tests(${test} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
                           PROPERTIES ${props})
    endif()
  endforeach()
endfunction()
