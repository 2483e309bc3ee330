/* How the stand-in's functions are exported: plainly from the Linux shared
 * library; from its DLLs when it is built for Windows. */
#ifndef NUVARI_STANDIN_API_H
#define NUVARI_STANDIN_API_H

#if defined(_WIN32) && defined(NUVARI_STANDIN_BUILD)
#define STANDIN_API __declspec(dllexport)
#elif defined(_WIN32)
#define STANDIN_API __declspec(dllimport)
#else
#define STANDIN_API __attribute__((visibility("default")))
#endif

#endif
