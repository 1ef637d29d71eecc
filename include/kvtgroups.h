/* The groups of the delta stream, slot by slot as the daemon keeps them:
 * each slot's ordinal (the record code of the group's nodes) and the
 * group's name as the counter facility spells it. Slots 39 and 40 are
 * unused, and slot 57 ends the list. KVT_GROUP_LIST(X) calls
 * X(usOrdNum, "name") for each slot, so that the daemon's table and every
 * reader's are made from this one list. */
#ifndef KVTGROUPS_H
#define KVTGROUPS_H

#define KVT_GROUP_LIST_END 0xFFFF /* the ordinal of the slot that ends the list */
/* The slots that a start request's names and a collection's groups are
 * matched against. */
#define KVT_GROUP_FIRST_MATCH 3
#define KVT_GROUP_LAST_MATCH 56

/* clang-format off */
#define KVT_GROUP_LIST(X) \
  X(0, "") \
  X(1, "") \
  X(2, "") \
  X(3, "CPU") \
  X(4, "THD") \
  X(5, "MEM") \
  X(6, "FIL") \
  X(7, "FBC") \
  X(8, "RESRV00") \
  X(9, "HPFS") \
  X(10, "WorkingSet") \
  X(11, "RESRV01") \
  X(12, "RESRV02") \
  X(13, "RESRV03") \
  X(14, "RESRV04") \
  X(15, "DISK 01") \
  X(16, "DISK 02") \
  X(17, "DISK 03") \
  X(18, "DISK 04") \
  X(19, "DISK 05") \
  X(20, "DISK 06") \
  X(21, "DISK 07") \
  X(22, "DISK 08") \
  X(23, "DISK 09") \
  X(24, "DISK 10") \
  X(25, "DISK 11") \
  X(26, "DISK 12") \
  X(27, "DISK 13") \
  X(28, "DISK 14") \
  X(29, "DISK 15") \
  X(30, "DISK 16") \
  X(31, "DISK 17") \
  X(32, "DISK 18") \
  X(33, "DISK 19") \
  X(34, "DISK 20") \
  X(35, "DISK 21") \
  X(36, "DISK 22") \
  X(37, "DISK 23") \
  X(38, "DISK 24") \
  X(0, "") \
  X(0, "") \
  X(41, "RESRV05") \
  X(42, "Parallel Port Device Driver") \
  X(43, "Parallel Port Device Driver 2") \
  X(44, "Parallel Port Device Driver 3") \
  X(45, "Parallel Port Device Driver 4") \
  X(46, "RESRV06") \
  X(47, "RESRV07") \
  X(48, "COM1") \
  X(49, "COM2") \
  X(50, "COM3") \
  X(51, "COM4") \
  X(52, "CAL") \
  X(53, "SPR") \
  X(54, "") \
  X(55, "NETWKST") \
  X(56, "HPFS386") \
  X(KVT_GROUP_LIST_END, "")
/* clang-format on */

#endif
