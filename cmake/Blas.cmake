# Placeholder: the BLAS that libmlx.so uses is set up here.
add_library(quorvane_blas INTERFACE)
