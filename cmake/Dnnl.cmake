# oneDNN, the library kit/nn runs its products and convolutions through
# (kit/nn/onednn.h). Debian's libdnnl-dev is built with OpenMP threads; its CMake
# package also wants OpenCL's development files for a GPU runtime we never use, so
# the library and its header are found directly. Only kit_nn links it.

find_path(QUORVANE_DNNL_INCLUDE_DIR NAMES dnnl.hpp REQUIRED)
find_library(QUORVANE_DNNL_LIBRARY NAMES dnnl REQUIRED)
# oneDNN's threads are OpenMP's; kit/nn sets their count (omp.h).
find_package(OpenMP REQUIRED COMPONENTS CXX)

add_library(quorvane_dnnl INTERFACE)
target_include_directories(quorvane_dnnl SYSTEM INTERFACE "${QUORVANE_DNNL_INCLUDE_DIR}")
target_link_libraries(quorvane_dnnl INTERFACE "${QUORVANE_DNNL_LIBRARY}" OpenMP::OpenMP_CXX)
