// MLX's products must run through OpenBLAS, not the reference BLAS the mlx-cpu wheel carries.

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "kit/nn/compute.h"

extern "C" int openblas_get_num_threads();

namespace {

// The file of the library that defines `symbol` first in the global search order, which is
// the definition libmlx.so's unversioned imports bind to.
std::string providerOf(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    if (!address) return "";
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

TEST(Blas, MlxBlasAndLapackImportsResolveToOpenBlas) {
    // libmlx.so's GEMMs and factorisations, and the symbols the wheel's LAPACK calls into.
    for (const char* symbol : {"cblas_sgemm", "cblas_dgemm", "sgemm_", "sgetrf_", "ssyevd_", "sgesdd_"}) {
        auto provider = providerOf(symbol);
        SCOPED_TRACE(symbol);
        EXPECT_NE(provider.find("openblas"), std::string::npos) << "resolved to '" << provider << "'";
        EXPECT_EQ(provider.find("mlx_cpu.libs"), std::string::npos) << provider;
    }
    // And MLX computes with it.
    auto a = mlx::core::reshape(mlx::core::arange(6.0f), {2, 3});
    auto product = mlx::core::matmul(a, mlx::core::transpose(a));
    EXPECT_TRUE(mlx::core::array_equal(product, mlx::core::array({5.0f, 14.0f, 14.0f, 50.0f}, {2, 2})).item<bool>());
}

TEST(Blas, ThreadCountIsTheConfiguredOne) {
    int threads = kit::nn::blasThreadCount();
    EXPECT_GE(threads, 1);
    EXPECT_EQ(openblas_get_num_threads(), threads);
}

}  // namespace
