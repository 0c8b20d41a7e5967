// The command table's name for the master response receive call: the same
// operation as new_MB_Get_Response, kept for hosts that call it by this name.
#include "mbserial.h"

extern "C" MBS_API int MBP_GetResponse(MBPort *port, unsigned char *buffer, int32_t *count, int32_t *stage) {
    return new_MB_Get_Response(port, buffer, count, stage);
}
