/*
 * Supplies English texts for system error codes from a fixed, sorted table and fills the numbered
 * places in such texts. FormatSystemMessage finds the text but leaves a "%1" in it as it stands;
 * FillMessageInserts then puts in the caller's texts, or a general word, or closes the gap. Both
 * need the same code, the first to find the message and the second to choose the word. Both reduce
 * an HRESULT that wraps a Win32 error to that error, so either form of a code gives the same
 * result. The tables are constant and no state is kept between calls.
 */
#include "NativeFramework/KVCore/KVWin32/SystemMessages.h"

#include <algorithm>
#include <cwctype>
#include <array>
#include <utility>

namespace KVWin32 {
namespace {

// Sorted by code.
constexpr std::pair<DWORD, const wchar_t*> kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {15, L"The system cannot find the drive specified."},
    {16, L"The directory cannot be removed."},
    {17, L"The system cannot move the file to a different disk drive."},
    {18, L"There are no more files."},
    {19, L"The media is write protected."},
    {21, L"The device is not ready."},
    {23, L"Data error (cyclic redundancy check)."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {53, L"The network path was not found."},
    {59, L"An unexpected network error occurred."},
    {64, L"The specified network name is no longer available."},
    {65, L"Network access is denied."},
    {67, L"The network name cannot be found."},
    {80, L"The file exists."},
    {82, L"The directory or file cannot be created."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {110, L"The system cannot open the device or file specified."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {121, L"The semaphore timeout period has expired."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {158, L"The segment is already unlocked."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {193, L"%1 is not a valid Win32 application."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {223, L"The file size exceeds the limit allowed and cannot be saved."},
    {230, L"The pipe state is invalid."},
    {231, L"All pipe instances are busy."},
    {232, L"The pipe is being closed."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1001, L"Recursion too deep; the stack overflowed."},
    {1004, L"Invalid flags."},
    {1006, L"The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1008, L"An attempt was made to reference a token that does not exist."},
    {1009, L"The configuration registry database is corrupt."},
    {1010, L"The configuration registry key is invalid."},
    {1011, L"The configuration registry key could not be opened."},
    {1012, L"The configuration registry key could not be read."},
    {1013, L"The configuration registry key could not be written."},
    {1015, L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted."},
    {1016, L"An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051, L"A stop control has been sent to a service that other running services are dependent on."},
    {1052, L"The requested control is not valid for this service."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1056, L"An instance of the service is already running."},
    {1058, L"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1060, L"The specified service does not exist as an installed service."},
    {1061, L"The service cannot accept control messages at this time."},
    {1062, L"The service has not been started."},
    {1063, L"The service process could not connect to the service controller."},
    {1066, L"The service has returned a service-specific error code."},
    {1067, L"The process terminated unexpectedly."},
    {1072, L"The specified service has been marked for deletion."},
    {1073, L"The specified service already exists."},
    {1083, L"The executable program that this service is configured to run in does not implement the service."},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1115, L"A system shutdown is in progress."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1235, L"The request was aborted."},
    {1237, L"The operation could not be completed. A retry should be performed."},
    {1300, L"Not all privileges or groups referenced are assigned to the caller."},
    {1301, L"Some mapping between account names and security IDs was not done."},
    {1314, L"A required privilege is not held by the client."},
    {1326, L"The user name or password is incorrect."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1400, L"Invalid window handle."},
    {1401, L"Invalid menu handle."},
    {1407, L"Cannot find window class."},
    {1410, L"Class already exists."},
    {1411, L"Class does not exist."},
    {1412, L"Class still has open windows."},
    {1456, L"Menu item not found."},
    {1460, L"This operation returned because the timeout period expired."},
    {1603, L"Fatal error during installation."},
    {1618, L"Another installation is already in progress. Complete that installation before proceeding with this install."},
    {1638, L"Another version of this product is already installed. Installation of this version cannot continue. To configure or remove the existing version of this product, use Add/Remove Programs on the Control Panel."},
    {1641, L"The requested operation completed successfully. The system will be restarted so the changes can take effect."},
    {1722, L"The RPC server is unavailable."},
    {1739, L"No network address is available to use to construct a universal unique identifier (UUID)."},
    {1812, L"The specified image file did not contain a resource section."},
    {1813, L"The specified resource type cannot be found in the image file."},
    {1824, L"A UUID that is valid only on this computer has been allocated."},
    {1921, L"The name of the file cannot be resolved by the system."},
    {2250, L"This network connection does not exist."},
    {3010, L"The requested operation is successful. Changes will not be effective until the system is rebooted."},
    {4317, L"The operation identifier is not valid."},
    {10004, L"A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, L"The file handle supplied is not valid."},
    {10013, L"An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, L"The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, L"An invalid argument was supplied."},
    {10024, L"Too many open sockets."},
    {10035, L"A non-blocking socket operation could not be completed immediately."},
    {10038, L"An operation was attempted on something that is not a socket."},
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, L"The requested address is not valid in its context."},
    {10050, L"A socket operation encountered a dead network."},
    {10051, L"A socket operation was attempted to an unreachable network."},
    {10053, L"An established connection was aborted by the software in your host machine."},
    {10054, L"An existing connection was forcibly closed by the remote host."},
    {10057, L"A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10060, L"A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, L"No connection could be made because the target machine actively refused it."},
    {10065, L"A socket operation was attempted to an unreachable host."},
    {10091, L"WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {10092, L"The Windows Sockets version requested is not supported."},
    {10093, L"Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, L"No such host is known."},
    {11002, L"This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {11003, L"A non-recoverable error occurred during a database lookup."},
    {11004, L"The requested name is valid, but no data of the requested type was found."},
    {12002, L"The operation timed out."},
    {12004, L"An internal error occurred in the HTTP services."},
    {12005, L"The URL is invalid."},
    {12006, L"The URL does not use a recognized protocol."},
    {12007, L"The server name or address could not be resolved."},
    {12009, L"An invalid option value was specified."},
    {12018, L"The type of handle supplied is incorrect for this operation."},
    {12019, L"The operation cannot be carried out because the handle supplied is not in the correct state."},
    {12029, L"A connection with the server could not be established."},
    {12030, L"The connection with the server was terminated abnormally."},
    {12032, L"The request must be resent."},
    {12150, L"The requested header could not be located."},
    {12156, L"The redirection failed because either the scheme changed or all attempts made to redirect failed."},
    {12167, L"The proxy auto-configuration script could not be downloaded."},
    {12175, L"A security error occurred."},
    {12180, L"Automatic proxy detection failed."},
    {0x80004001u, L"Not implemented"},
    {0x80004002u, L"No such interface supported"},
    {0x80004003u, L"Invalid pointer"},
    {0x80004004u, L"Operation aborted"},
    {0x80004005u, L"Unspecified error"},
    {0x8000FFFFu, L"Catastrophic failure"},
    {0x80010106u, L"Cannot change thread mode after it is set."},
    {0x80020005u, L"Type mismatch."},
    {0x8002000Au, L"Out of present range."},
    {0x8002000Bu, L"Invalid index."},
    {0x80030009u, L"Invalid pointer error."},
    {0x80040110u, L"Class does not support aggregation (or class object is remote)"},
    {0x80040154u, L"Class not registered"},
    {0x800401F0u, L"CoInitialize has not been called."},
    // Key storage and cryptographic messages.
    {0x80090005u, L"Bad Data."},
    {0x80090006u, L"Invalid Signature."},
    {0x80090009u, L"Invalid flags specified."},
    {0x8009000Fu, L"Object already exists."},
    {0x80090016u, L"Keyset does not exist."},
    {0x8009001Eu, L"Provider DLL could not be found."},
    {0x80090026u, L"The supplied handle is invalid."},
    {0x80090027u, L"The parameter is incorrect."},
    {0x80090028u, L"The buffer supplied to a function was too small."},
    {0x80090029u, L"The requested operation is not supported."},
    {0x80091001u, L"An error occurred while performing an operation on a cryptographic message."},
    {0x80091004u, L"Invalid cryptographic message type."},
    {0x80091007u, L"The hash value is not correct."},
    {0x80091008u, L"The index value is not valid."},
    {0x8009100Au, L"Unexpected cryptographic message type."},
    {0x80091010u, L"The streamed cryptographic message is not ready to return data."},
    {0x80092004u, L"Cannot find object or property."},
    {0x80092005u, L"The object or property already exists."},
    {0x80092009u, L"Cannot find the requested object."},
    {0x80092010u, L"The certificate is revoked."},
    // Certificate text that does not decode as DER.
    {0x8009310Bu, L"ASN1 bad tag value met."},
    // Certificate chains and file signatures.
    {0x80096004u, L"The signature of the certificate cannot be verified."},
    {0x80096010u, L"The digital signature of the object did not verify."},
    {0x80096019u, L"A certificate's basic constraint extension has not been observed."},
    {0x800B0001u, L"Unknown trust provider."},
    {0x800B0003u, L"The form specified for the subject is not one supported or known by the specified trust provider."},
    {0x800B0100u, L"No signature was present in the subject."},
    {0x800B0101u, L"A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},
    {0x800B0105u, L"A certificate contains an unknown extension that is marked 'critical'."},
    {0x800B0109u, L"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
    {0x800B010Au, L"A certificate chain could not be built to a trusted root authority."},
    {0x800B0110u, L"The certificate is not valid for the requested usage."},
    // Status codes of the hashing, cipher and signature primitives.
    {0xC0000008u, L"An invalid HANDLE was specified."},
    {0xC000000Du, L"An invalid parameter was passed to a service or function."},
    {0xC0000017u, L"Not enough virtual memory or paging file quota is available to complete the specified operation."},
    {0xC0000023u, L"The buffer is too small to contain the entry. No information has been written to the buffer."},
    {0xC000003Eu, L"An error in reading or writing data occurred."},
    {0xC00000BBu, L"The request is not supported."},
    {0xC0000206u, L"The size of the buffer is invalid for the specified operation."},
    {0xC0000225u, L"The object was not found."},
    {0xC000A000u, L"The cryptographic signature is invalid."},
    // The XML reader and writer.
    {0xC00CEE01u, L"Unexpected end of input."},
    {0xC00CEE02u, L"Unrecognized encoding."},
    {0xC00CEE2Bu, L"Illegal XML character."},
    {0xC00CEE2Cu, L"Illegal name character."},
    {0xC00CEE2Du, L"Incorrect document syntax."},
    {0xC00CEE3Bu, L"The end tag does not match the start tag."},
    {0xC00CEE3Cu, L"An attribute appears more than once in the same element."},
    {0xC00CEE47u, L"Reference to an undeclared entity."},
    {0xC00CEE4Fu, L"A document type definition was found, but is prohibited."},
    {0xC00CEF04u, L"The same attribute was written twice to one element."},
    {0xC00CEF0Bu, L"The writer operation is not valid in its current state."},
};

// What an insert stands for when the caller has nothing to put there, by code and insert
// number; lower case, made upper case at the start of a sentence.
struct InsertWord {
    // The plain Win32 code, as FillMessageInserts reduces a wrapped one before it looks here: an
    // entry for 193 also serves 0x800700C1, while an entry under 0x800700C1 would never match.
    DWORD code;
    // Counts from one, like the digit in "%1".
    int number;
    // Must not be empty, because FillMessageInserts changes its first character when the word
    // opens a sentence.
    const wchar_t* word;
};
// With this entry and no insert, message 193 reads "The file is not a valid Win32 application.";
// without it the place would be cut out and the sentence would start with "is not". A new message
// with a place in it needs an entry here if it must still read well without an insert.
constexpr InsertWord kInsertWords[] = {
    {193, 1, L"the file"},
};

// Finds the general word for one place of one message. Null is an ordinary answer: it tells
// FillMessageInserts to remove the place together with a neighbouring blank. The list is searched
// from the front, so of two entries with the same code and number the first would win.
const wchar_t* WordForInsert(DWORD code, int number) {
    for (const InsertWord& entry : kInsertWords) {
        if (entry.code == code && entry.number == number) return entry.word;
    }
    return nullptr;
}

// Tells whether the next word would open a sentence, judged by the last character before it that
// is not a blank. "Setup failed: " ends in a colon and gives true, "Cannot open " ends in a letter
// and gives false. The caller passes the output built so far, not the raw message, so inserts
// already filled in count as well.
bool StartsSentence(const std::wstring& before) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
        // Only the space is skipped. Another white-space character, such as a tab, is judged like
        // a letter and gives false; a line feed is among the marks tested below.
        if (*it == L' ') continue;
        // The first character that is not a blank decides, so the loop looks no further back than
        // that.
        return *it == L'.' || *it == L':' || *it == L'\n';
    }
    // Reached when there is no text yet or only blanks, which is the start of the message.
    return true;
}

}  // namespace

// Copies the text from left to right and replaces the places "%1" to "%99". A value goes straight
// to the output and is not scanned again, so an insert that itself contains "%2", as a file name
// may, stays as it is. Inserts without a place in the text are ignored. For code 193, the insert
// "a.exe" gives "a.exe is not a valid Win32 application."
std::wstring FillMessageInserts(std::wstring text, DWORD code, const std::vector<std::wstring>& inserts) {
    // An HRESULT of the Win32 facility has the inserts of its Win32 error.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    std::wstring result;
    // Only a first estimate: inserts can make the result longer than the text, and the string then
    // grows by itself.
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A place starts with a percent sign and a digit from 1 to 9. Other percent signs are
        // copied as ordinary characters, so "100%" at the end of a text and "%0" survive
        // unchanged. The length test must come before the look at the next character.
        const bool insert = text[i] == L'%' && i + 1 < text.size() && text[i + 1] >= L'1' && text[i + 1] <= L'9';
        if (!insert) {
            result.push_back(text[i++]);
            continue;
        }
        // From here on, end marks the first character after the place. The limit of i + 3 allows
        // two digits at most: "%12" is insert 12, while "%123" is insert 12 followed by an
        // ordinary 3.
        std::size_t end = i + 1;
        int number = 0;
        while (end < text.size() && end < i + 3 && text[end] >= L'0' && text[end] <= L'9') {
            number = number * 10 + (text[end++] - L'0');
        }
        // FormatMessage's "%1!s!" form: the printf format between the marks goes with it.
        if (end < text.size() && text[end] == L'!') {
            // For "%1!s!" at position 0, end is 2 and the closing mark is found at 4, so end
            // becomes 5 and the whole form is replaced.
            const std::size_t close = text.find(L'!', end + 1);
            // Without a second mark the first one is ordinary text: "Cannot find %1!" keeps its
            // exclamation mark.
            if (close != std::wstring::npos) end = close + 1;
        }
        std::wstring value;
        // The number is at least 1, because the first digit is not zero, so number - 1 cannot wrap
        // around. An empty insert counts as none given, which lets a caller fill only a later
        // place: with the inserts "" and "b", "%1" falls back to the general word and "%2" becomes
        // "b".
        if (static_cast<std::size_t>(number) <= inserts.size() && !inserts[number - 1].empty()) {
            value = inserts[number - 1];
        } else if (const wchar_t* word = WordForInsert(code, number)) {
            value = word;
            // Only the general word is adapted to its position. A caller's insert keeps its case,
            // because it may be a file name or another text that has to appear exactly as given.
            if (StartsSentence(result)) value[0] = static_cast<wchar_t>(std::towupper(value[0]));
        }
        // Neither an insert nor a general word was found, so the place disappears. Exactly one
        // blank goes with it, which keeps the words on both sides one blank apart: "Copy %1
        // failed" becomes "Copy failed", not "Copy  failed".
        if (value.empty()) {
            // Nothing stands there: the blank before it goes too, or the one after it at the start.
            if (!result.empty() && result.back() == L' ') {
                // The blank before has been written already, so it is taken back from the output:
                // "Cannot open %1." becomes "Cannot open." with no gap before the full stop.
                result.pop_back();
            } else if (end < text.size() && text[end] == L' ') {
                // With no blank before the place, the one after it is skipped in the input
                // instead: "%1 is locked" becomes "is locked" and does not start with a blank.
                ++end;
            }
        }
        result += value;
        // Continues behind the whole place, including a format or a blank dropped with it. End is
        // at least two characters past i, so the loop makes progress even when nothing was
        // written.
        i = end;
    }
    return result;
}

// Looks a code up in the table. No value means that the table does not know the code, so the
// caller must be ready to supply a text of its own; zero is a known code with a success message. A
// wrapped Win32 error is unwrapped first: 0x80070002 becomes 2, "The system cannot find the file
// specified." Other HRESULTs, such as 0x80004005, do not match the test and are looked up whole.
std::optional<std::wstring> FormatSystemMessage(DWORD code) {
    // An HRESULT of the Win32 facility carries the Win32 error in its low word.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    // The binary search below works only on sorted codes, so an entry in the wrong place stops the
    // build instead of making lookups fail at run time. Codes compare as unsigned numbers, which
    // puts those from 0x80000000 upwards after the small Win32 errors. Equal codes would pass this
    // test, and the search would then return the first of them.
    static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                                 [](const auto& a, const auto& b) { return a.first < b.first; }));
    // Gives the first entry whose code is not below the wanted one, which need not be the wanted
    // one: for 7, which the table does not have, it stops at 8.
    auto found = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                                  [](const auto& entry, DWORD value) { return entry.first < value; });
    // The end must be tested before the entry is read, as a code above the last one, such as
    // 0xFFFFFFFF, leads there. The comparison then rejects a mere neighbour, like the 8 found for
    // 7.
    if (found == std::end(kMessages) || found->first != code) return std::nullopt;
    // The line end matches what FormatMessage puts after a system message, so a caller that wants
    // a single line has to trim it. Places are still open here: 193 returns its text with "%1" in
    // it, ready for FillMessageInserts.
    return std::wstring(found->second) + L"\r\n";
}

}  // namespace KVWin32
