/* What identifies a counter unit to the host, for everything that has to find
 * or emulate one: the device interface class its driver registers and the two
 * bulk endpoints of its protocol. Nothing here is exported; these are facts of
 * the unit, written once for the library, its platforms, tests and tools. */
#ifndef NUVARI_UNIT_H
#define NUVARI_UNIT_H

/* {C56FD00D-EDC7-4BB5-B4E7-F5FB0AA910DE} as an initializer of a GUID (or any
 * struct of its layout: 32-bit, 16-bit, 16-bit, eight bytes). */
#define NUVARI_UNIT_INTERFACE_GUID                                                            \
    { 0xC56FD00Du, 0xEDC7u, 0x4BB5u, { 0xB4, 0xE7, 0xF5, 0xFB, 0x0A, 0xA9, 0x10, 0xDE } }

/* Requests go to the unit on bulk OUT endpoint 2, replies come back on bulk IN endpoint 3. */
#define NUVARI_UNIT_OUT_PIPE 0x02
#define NUVARI_UNIT_IN_PIPE 0x83

#endif
