# Read after project() (CMAKE_PROJECT_INCLUDE) by tools/build-linux.sh's static builds: the
# libraries are found as their static archives, libmp3lame.a and the others, never the .so.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
