# The source revision the stand-in engine reports as its changeset: the git
# revision where the build can tell it, a fixed word otherwise.
set(ZMP_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE _zmp_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _zmp_rev_result)
  if(_zmp_rev_result EQUAL 0 AND _zmp_rev)
    set(ZMP_REVISION "${_zmp_rev}")
  endif()
endif()
