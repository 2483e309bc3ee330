/* How the simulated platform's functions are exported: plainly from the Linux shared
 * library; from its DLLs when it is built for Windows. */
#ifndef NUVARI_SIMULATED_API_H
#define NUVARI_SIMULATED_API_H

#if defined(_WIN32) && defined(NUVARI_SIMULATED_BUILD)
#define SIMULATED_API __declspec(dllexport)
#elif defined(_WIN32)
#define SIMULATED_API __declspec(dllimport)
#else
#define SIMULATED_API __attribute__((visibility("default")))
#endif

#endif
