# The BLAS behind MLX's CPU products.
#
# The mlx-cpu wheel's libmlx.so needs the reference (unoptimised, single-threaded)
# BLAS and LAPACK it carries in mlx_cpu.libs. libmlx.so only imports cblas_sgemm,
# sgetrf_ and the like (unversioned, not bound -Bsymbolic), so the dynamic linker
# takes the first definition in the global search order: the executable, then its
# own DT_NEEDED libraries, and only then libmlx.so's. Every program that links
# quorvane_blas therefore names OpenBLAS (pthread build, which carries LAPACK too)
# as a direct dependency, kept even where the linker runs --as-needed, and MLX's
# products resolve to OpenBLAS. The wheel stays untouched, so reinstalling it
# changes nothing. tests/kit/blas_test.cpp checks the resolution.

set(QUORVANE_OPENBLAS_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread"
    CACHE PATH "Folder holding the pthread build of OpenBLAS")
find_library(QUORVANE_OPENBLAS_LIBRARY NAMES openblas
             PATHS "${QUORVANE_OPENBLAS_DIR}" NO_DEFAULT_PATH REQUIRED)

add_library(quorvane_blas INTERFACE)
target_link_libraries(quorvane_blas INTERFACE
  "-Wl,--push-state,--no-as-needed" "${QUORVANE_OPENBLAS_LIBRARY}" "-Wl,--pop-state" ${CMAKE_DL_LIBS})
