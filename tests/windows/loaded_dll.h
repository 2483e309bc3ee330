// NUVARI.dll as a Windows program that does not link it meets it: loaded by
// name at run time over fresh simulated units, its functions looked up, and
// freed at the end of each test.
#ifndef NUVARI_TESTS_WINDOWS_LOADED_DLL_H
#define NUVARI_TESTS_WINDOWS_LOADED_DLL_H

#include <gtest/gtest.h>

#include <windows.h>

#include <nuvari_simulated/simulated_bus.h>

class LoadedDll : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset();
        library = LoadLibraryW(L"NUVARI.dll");
        ASSERT_NE(library, nullptr) << "LoadLibraryW failed with " << GetLastError();
    }

    void TearDown() override {
        if (library != nullptr) {
            EXPECT_TRUE(FreeLibrary(library));
        }
    }

    // An export by its name; a missing one fails the test.
    template <typename Function> Function Export(const char *name) const {
        const FARPROC address = GetProcAddress(library, name);
        EXPECT_NE(address, nullptr) << name;
        return Function_Of<Function>(address);
    }

    // An export by its ordinal alone; nullptr when there is none.
    template <typename Function> Function ByOrdinal(WORD ordinal) const {
        return Function_Of<Function>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)));
    }

    HMODULE library = nullptr;

private:
    template <typename Function> static Function Function_Of(FARPROC address) {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    }
};

#endif
