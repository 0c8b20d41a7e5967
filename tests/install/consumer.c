/* Built against an installed libmbserial through pkg-config: a register
 * round trip in a private table and the CRC of a known frame. */
#include <stdio.h>
#include <string.h>

#include <mbserial.h>
#include <vornutil.h>

int main(void) {
    static const unsigned char frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
    if (strcmp(MB_Version(), MBSERIAL_VERSION) != 0) {
        fprintf(stderr, "library %s, header %s\n", MB_Version(), MBSERIAL_VERSION);
        return 1;
    }
    if (MB_Open(16) != 0) return 2;
    MB_SetWord(3, 1234);
    unsigned got = MB_GetWord(3);
    MB_Close();
    unsigned crc = CRC16(frame, (int)sizeof frame);
    if (got != 1234 || crc != 0xCDC5) {
        fprintf(stderr, "register 3 = %u, crc = %04X\n", got, crc);
        return 3;
    }
    printf("libmbserial %s ok\n", MB_Version());
    return 0;
}
