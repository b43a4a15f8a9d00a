# Parallel compile and link jobs bounded by memory as well as by cores, so a
# build on a machine with little memory per core (a laptop, a container)
# finishes instead of having the compiler killed. Ninja runs at most the pool's
# size of each kind at once, whatever -j asks for; the pools are sized here at
# configure time from the cores this process may use and the memory free for
# it (the machine's available memory, or less when a memory cgroup caps it).
#
# The sizes per job come from the peak resident memory of this tree's units
# (RelWithDebInfo, g++ 12, lld): most sources of src/ peak at 0.5-0.7 GB, the
# tests that pull in the HTTP and WebSocket fakes at 1.0-1.5 GB (the realtime
# test 2.1 GB), and one unit far above the rest, the realtime socket (Beast
# over TLS), at 3.6 GB; the
# largest test programs link in 0.6 GB. The compile pool keeps room for the
# heaviest unit beside typical jobs.

# The budgets (MiB): one compile job, the heaviest compile unit, one link
# job. Plain defaults, so a new measurement reaches every build folder; a -D
# on the cmake command line overrides one.
foreach(_tovel_budget IN ITEMS "TOVEL_COMPILE_JOB_MIB=1500" "TOVEL_HEAVIEST_COMPILE_MIB=3600" "TOVEL_LINK_JOB_MIB=1000")
  string(REPLACE "=" ";" _tovel_budget "${_tovel_budget}")
  list(GET _tovel_budget 0 _tovel_name)
  list(GET _tovel_budget 1 _tovel_value)
  if(NOT DEFINED CACHE{${_tovel_name}})
    set(${_tovel_name} ${_tovel_value})
  endif()
endforeach()
# Set to a number to size the pools for that much memory instead of
# measuring (MiB); 0 measures.
set(TOVEL_BUILD_MEMORY_MB 0 CACHE STRING "memory the build may use (MiB); 0: what is free now")

# The cores this process may run on (its affinity mask, as nproc reports it).
function(_tovel_cores out)
  execute_process(COMMAND nproc OUTPUT_VARIABLE n OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT n MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT n QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# What a memory cgroup leaves this process (MiB), walking up its cgroup to
# the root (cgroup v2 "memory.max", v1 "memory.limit_in_bytes"; the page
# cache it holds counts as free, the kernel gives it back); empty when
# nothing caps it.
function(_tovel_cgroup_free out)
  set(best "")
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup lines)
    foreach(line IN LISTS lines)
      set(dir "")
      if(line MATCHES "^0::(.*)$" AND EXISTS /sys/fs/cgroup/cgroup.controllers)
        set(base /sys/fs/cgroup)
        set(rel "${CMAKE_MATCH_1}")
        set(limit_file memory.max)
        set(usage_file memory.current)
        set(cache_key file)
      elseif(line MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$" AND EXISTS /sys/fs/cgroup/memory)
        set(base /sys/fs/cgroup/memory)
        set(rel "${CMAKE_MATCH_3}")
        set(limit_file memory.limit_in_bytes)
        set(usage_file memory.usage_in_bytes)
        set(cache_key total_cache)
      else()
        continue()
      endif()
      while(TRUE)
        set(dir "${base}${rel}")
        if(EXISTS "${dir}/${limit_file}" AND EXISTS "${dir}/${usage_file}")
          file(READ "${dir}/${limit_file}" limit)
          file(READ "${dir}/${usage_file}" usage)
          string(STRIP "${limit}" limit)
          string(STRIP "${usage}" usage)
          set(cache 0)
          if(EXISTS "${dir}/memory.stat")
            file(STRINGS "${dir}/memory.stat" stat REGEX "^${cache_key} ")
            if(stat MATCHES "^${cache_key} ([0-9]+)")
              set(cache ${CMAKE_MATCH_1})
            endif()
          endif()
          # "max", or v1's "no limit" (close to 2^63), means no cap here.
          string(LENGTH "${limit}" digits)
          if(limit MATCHES "^[0-9]+$" AND digits LESS 16 AND usage MATCHES "^[0-9]+$")
            math(EXPR limit_mb "${limit} / 1048576")
            math(EXPR used_mb "(${usage} - ${cache}) / 1048576")
            math(EXPR free_mb "${limit_mb} - ${used_mb}")
            if(free_mb LESS 0)
              set(free_mb 0)
            endif()
            if(best STREQUAL "" OR free_mb LESS best)
              set(best ${free_mb})
            endif()
          endif()
        endif()
        if(rel STREQUAL "/" OR rel STREQUAL "")
          break()
        endif()
        get_filename_component(rel "${rel}" DIRECTORY)
      endwhile()
    endforeach()
  endif()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

_tovel_cores(_tovel_cores_n)
if(TOVEL_BUILD_MEMORY_MB GREATER 0)
  set(_tovel_mem ${TOVEL_BUILD_MEMORY_MB})
else()
  cmake_host_system_information(RESULT _tovel_mem QUERY AVAILABLE_PHYSICAL_MEMORY)
  _tovel_cgroup_free(_tovel_cg)
  if(NOT _tovel_cg STREQUAL "" AND _tovel_cg LESS _tovel_mem)
    set(_tovel_mem ${_tovel_cg})
  endif()
endif()

# Links are fewer and come last: up to a quarter of the memory goes to them.
# Compiles share the rest, one of them possibly the heaviest unit. Never fewer
# than one job of each, never more than the cores.
function(_tovel_clamp var)
  if(${var} LESS 1)
    set(${var} 1)
  endif()
  if(${var} GREATER _tovel_cores_n)
    set(${var} ${_tovel_cores_n})
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
math(EXPR _tovel_link_jobs "${_tovel_mem} / (4 * ${TOVEL_LINK_JOB_MIB})")
_tovel_clamp(_tovel_link_jobs)
math(EXPR _tovel_compile_jobs "(${_tovel_mem} - ${_tovel_link_jobs} * ${TOVEL_LINK_JOB_MIB}
                               - (${TOVEL_HEAVIEST_COMPILE_MIB} - ${TOVEL_COMPILE_JOB_MIB})) / ${TOVEL_COMPILE_JOB_MIB}")
_tovel_clamp(_tovel_compile_jobs)

set_property(GLOBAL PROPERTY JOB_POOLS tovel_compile=${_tovel_compile_jobs} tovel_link=${_tovel_link_jobs})
set(CMAKE_JOB_POOL_COMPILE tovel_compile)
set(CMAKE_JOB_POOL_LINK tovel_link)
message(STATUS "Build jobs: ${_tovel_compile_jobs} compiling, ${_tovel_link_jobs} linking "
               "(${_tovel_cores_n} cores, ${_tovel_mem} MiB free)")
