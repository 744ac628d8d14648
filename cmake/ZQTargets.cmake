# Build helpers shared by every folder: warnings, sanitizers and the one
# static library per subsystem.

set(ZQ_SAN_FLAGS "")
if(ZQ_SANITIZE STREQUAL "address")
  set(ZQ_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZQ_SANITIZE STREQUAL "thread")
  set(ZQ_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZQ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZQ_SANITIZE must be empty, 'address' or 'thread' (got '${ZQ_SANITIZE}')")
endif()
if(ZQ_SAN_FLAGS)
  add_compile_options(${ZQ_SAN_FLAGS})
  add_link_options(${ZQ_SAN_FLAGS})
endif()

# Our own code: strict warnings, errors with ZQ_WERROR.
function(zq_strict_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZQ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zq_add_subsystem(<name> DEPS <libs...> [LIBS <system libs...>])
# Builds every .cpp below the calling folder but the *_main.cpp entries into
# the static library zq_<name>.
function(zq_add_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A folder's *_main.cpp is an executable's entry, not part of the library.
  list(FILTER sources EXCLUDE REGEX "_main\\.cpp$")
  if(NOT sources)
    # A subsystem whose first module has not landed yet.
    add_library(zq_${name} INTERFACE)
    target_include_directories(zq_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zq_${name} INTERFACE ${ARG_DEPS} ${ARG_LIBS})
    return()
  endif()
  add_library(zq_${name} STATIC ${sources})
  target_include_directories(zq_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zq_${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
  zq_strict_warnings(zq_${name})
endfunction()
