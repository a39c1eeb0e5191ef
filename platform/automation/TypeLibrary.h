// The client's automation type library: its names and fixed identifiers, and how they appear
// on the session bus.
#pragma once

namespace KAVUClnt_TLB {

inline constexpr char LibraryName[] = "KAVUClnt";
inline constexpr char LibraryHelpString[] = "KAVU client";
inline constexpr int KAVUClntMajorVersion = 1;
inline constexpr int KAVUClntMinorVersion = 0;
inline constexpr int LibraryLocale = 0; // language neutral

inline constexpr char LIBID_KAVUClnt[] = "{3A119A00-CE95-11D7-91F4-00304F147611}";
inline constexpr char IID_IAutoKAVU[] = "{3A119A01-CE95-11D7-91F4-00304F147611}";
inline constexpr char DIID_IAutoKAVUEvents[] = "{19DBB920-CE98-11D7-91F4-00304F147611}";
inline constexpr char CLASS_AutoKAVU[] = "{3A119A03-CE95-11D7-91F4-00304F147611}";

// Library name, a dot, class name.
inline constexpr char ProgID[] = "KAVUClnt.AutoKAVU";

// Dispatch ids of the members of IAutoKAVU.
inline constexpr int DispIdActive = 1;
inline constexpr int DispIdPhoneNumber = 2;

// On the session bus: the ProgID is the bus name; the class object makes objects, each of
// which serves IAutoKAVU. The event interface declares nothing and is not offered.
inline constexpr char BusName[] = "KAVUClnt.AutoKAVU";
inline constexpr char ClassObjectPath[] = "/KAVUClnt/AutoKAVU";
inline constexpr char ClassInterface[] = "KAVUClnt.AutoKAVU";
inline constexpr char CreateMethod[] = "Create";
inline constexpr char ObjectInterface[] = "KAVUClnt.IAutoKAVU";
inline constexpr char ActiveProperty[] = "Active";
inline constexpr char PhoneNumberProperty[] = "PhoneNumber";
inline constexpr char ReleaseMethod[] = "Release";

} // namespace KAVUClnt_TLB
