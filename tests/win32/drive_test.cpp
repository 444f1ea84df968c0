// Drive letters of the root: types, NT device names, media states, the letters' list, the store
// as files in the root (written by the setters or by hand), and the boot-sector and
// partition-table images read through volume and disk opens.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvik_test.h"
#include "win32/internal/path.h"
#include "win32/internal/root.h"
#include "win32/windows.h"

using orvik::test::OrvikTest;
namespace fs = std::filesystem;

namespace {

// Turns UTF-16 into UTF-8, so that std::string comparisons work and the traces and failure
// messages stay readable.
std::string N(const std::u16string& s) { return Utf16ToUtf8(s); }

// Builds a 512-byte test image whose content depends on the seed: Sector(3) starts 3, 10, 17, with
// each value wrapping at 256. The last two bytes are the 55 AA signature that ends a boot sector.
// Different seeds give different images, so a mix-up between two of them shows in a comparison.
std::vector<BYTE> Sector(BYTE seed) {
  std::vector<BYTE> s(512);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<BYTE>(seed + i * 7);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Gives each test the same start: the folders for several drives exist on the host, but C is the
// one letter that is set. A test adds the letters it needs itself.
class DriveTest : public OrvikTest {
 protected:
  void SetUp() override {
    OrvikTest::SetUp();
    root_ = orvik::test::TestRoot();
    for (const char* d : {"drive_c", "drive_a", "drive_d", "drive_e", "drive_f", "drive_g"})
      fs::create_directories(root_ + "/" + d);
    // Letters are part of the root's stored state, so whatever an earlier test set is cleared
    // first. The result is ignored because a letter may well not be set.
    for (WCHAR l = u'A'; l <= u'Z'; ++l) OrvikRemoveDrive(l);
    // The folder is relative to the dosdevices folder in the root, where the letter's link lives,
    // so "../drive_c" means drive_c directly under the root.
    ASSERT_TRUE(OrvikSetDriveFolder(u'C', "../drive_c"));
  }
  std::string root_;
};

TEST_F(DriveTest, TypesOfTheLetters) {
  struct {
    WCHAR letter;
    const char* folder;
    UINT type;  // set, or DRIVE_NO_ROOT_DIR to leave unset
    UINT reported;
  } drives[] = {
      {u'A', "../drive_a", DRIVE_REMOVABLE, DRIVE_REMOVABLE}, {u'C', "../drive_c", DRIVE_NO_ROOT_DIR, DRIVE_FIXED},
      {u'D', "../drive_d", DRIVE_CDROM, DRIVE_CDROM},         {u'E', "../drive_e", DRIVE_REMOTE, DRIVE_REMOTE},
      {u'F', "../drive_f", DRIVE_RAMDISK, DRIVE_RAMDISK},     {u'G', "../drive_g", DRIVE_FIXED, DRIVE_FIXED},
      {u'H', nullptr, DRIVE_NO_ROOT_DIR, DRIVE_NO_ROOT_DIR},
  };
  // All letters are set before any is checked, so a setter that disturbed another letter would
  // show up in the second loop. C gets a folder but no type and must report the default,
  // DRIVE_FIXED; H gets neither and must not exist.
  for (const auto& d : drives) {
    if (d.folder) {
      ASSERT_TRUE(OrvikSetDriveFolder(d.letter, d.folder));
    }
    if (d.type != DRIVE_NO_ROOT_DIR) {
      ASSERT_TRUE(OrvikSetDriveType(d.letter, d.type));
    }
  }
  for (const auto& d : drives) {
    std::u16string root = std::u16string(1, d.letter) + u":\\";
    SCOPED_TRACE(N(root));
    EXPECT_EQ(GetDriveTypeW(root.c_str()), d.reported);
    // Adding 32 turns an ASCII capital into its small letter ('A' is 65, 'a' is 97), so this
    // covers both lower case and a root without its backslash.
    std::u16string bare = std::u16string(1, static_cast<WCHAR>(d.letter + 32)) + u":";
    EXPECT_EQ(GetDriveTypeW(bare.c_str()), d.reported);
    EXPECT_EQ(GetDriveTypeA(N(root).c_str()), d.reported);
  }
  // Only roots have a type.
  EXPECT_EQ(GetDriveTypeW(u"C:\\WINDOWS"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // A digit in the letter's place is answered like a letter that is not set, not treated as a
  // drive.
  EXPECT_EQ(GetDriveTypeW(u"1:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  // Bit 0 stands for A, so A and C to G give 0x7D; the bits of B (1) and H (7) must be clear.
  EXPECT_EQ(GetLogicalDrives(), (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6));
  WCHAR buf[128];
  DWORD n = GetLogicalDriveStringsW(128, buf);
  // The bars stand in for NULs, since a string built from a literal would end at its first NUL.
  // Six roots of three characters and a separator make 24.
  std::u16string want = u"A:\\|C:\\|D:\\|E:\\|F:\\|G:\\|";
  for (auto& c : want)
    if (c == u'|') c = 0;
  // On success the count leaves out the NUL that closes the whole list: n is 24, and buf[24] is
  // that last NUL.
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(std::u16string(buf, n), want);
  EXPECT_EQ(buf[n], 0);
  // With too little room the result is the size needed, closing NUL included, so 25 here and not
  // 24.
  EXPECT_EQ(GetLogicalDriveStringsW(3, buf), want.size() + 1);
}

TEST_F(DriveTest, NtDeviceNames) {
  ASSERT_TRUE(OrvikSetDriveFolder(u'A', "../drive_a"));
  ASSERT_TRUE(OrvikSetDriveType(u'A', DRIVE_REMOVABLE));
  ASSERT_TRUE(OrvikSetDriveFolder(u'D', "../drive_d"));
  ASSERT_TRUE(OrvikSetDriveType(u'D', DRIVE_CDROM));
  ASSERT_TRUE(OrvikSetDriveFolder(u'E', "../drive_e"));
  // A second CD-ROM drive shows that the default names number the drives of this type from 0 in
  // letter order: D is CdRom0 and E is CdRom1.
  ASSERT_TRUE(OrvikSetDriveType(u'E', DRIVE_CDROM));
  ASSERT_TRUE(OrvikSetDriveFolder(u'F', "../drive_f"));
  ASSERT_TRUE(OrvikSetDriveDevice(u'F', u"\\Device\\Harddisk1\\Partition1"));
  struct {
    const char16_t* name;
    const char16_t* device;
  } cases[] = {
      {u"C:", u"\\Device\\HarddiskVolume1"}, {u"a:", u"\\Device\\Floppy0"}, {u"D:", u"\\Device\\CdRom0"},
      {u"E:", u"\\Device\\CdRom1"},           {u"F:", u"\\Device\\Harddisk1\\Partition1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(N(c.name));
    WCHAR buf[128];
    DWORD n = QueryDosDeviceW(c.name, buf, 128);
    std::u16string dev(c.device);
    // The answer is a list of strings, so the count covers the name, its own NUL and the NUL that
    // closes the list: "\Device\Floppy0" has 15 characters and gives 17.
    ASSERT_EQ(n, dev.size() + 2);
    EXPECT_EQ(std::u16string(buf), dev);
    EXPECT_EQ(buf[dev.size() + 1], 0);
    // Exactly enough room, and one short.
    EXPECT_EQ(QueryDosDeviceW(c.name, buf, static_cast<DWORD>(dev.size() + 2)), dev.size() + 2);
    // One character less leaves no place for the closing NUL, and the call must fail rather than
    // return a list without its end.
    EXPECT_EQ(QueryDosDeviceW(c.name, buf, static_cast<DWORD>(dev.size() + 1)), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
  WCHAR buf[128];
  EXPECT_EQ(QueryDosDeviceW(u"Q:", buf, 128), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Device names carry no backslash, so the root form is not found even though C: itself is.
  EXPECT_EQ(QueryDosDeviceW(u"C:\\", buf, 128), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  char abuf[128];
  DWORD an = QueryDosDeviceA("F:", abuf, 128);
  // The name has 28 characters, plus the two NULs.
  EXPECT_EQ(an, 30u);
  EXPECT_STREQ(abuf, "\\Device\\Harddisk1\\Partition1");
  // Back to the default.
  ASSERT_TRUE(OrvikSetDriveDevice(u'F', nullptr));
  ASSERT_GT(QueryDosDeviceW(u"F:", buf, 128), 0u);
  // The default number follows the letter, counted from C as 1, so F is 4. D and E count too
  // although they are CD-ROM drives here.
  EXPECT_EQ(N(buf), "\\Device\\HarddiskVolume4");
}

TEST_F(DriveTest, MediaStates) {
  ASSERT_TRUE(OrvikSetDriveFolder(u'A', "../drive_a"));
  ASSERT_TRUE(OrvikSetDriveType(u'A', DRIVE_REMOVABLE));
  struct {
    DWORD media;
    DWORD error;  // of GetFileAttributesW("A:\."), 0 = a folder
  } cases[] = {{ORVIK_MEDIA_PRESENT, 0},
               {ORVIK_MEDIA_ABSENT, ERROR_NOT_READY},
               {ORVIK_MEDIA_UNFORMATTED, ERROR_UNRECOGNIZED_VOLUME}};
  // The same letter passes through each state in turn, so a state must fully replace the one
  // before it. Opening, reading attributes and asking for volume information must all report the
  // same error for a given state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media);
    ASSERT_TRUE(OrvikSetDriveMedia(u'A', c.media));
    // The dot names the root folder itself, so the answer depends on the drive's media and not on
    // whether some file exists.
    DWORD attrs = GetFileAttributesW(u"A:\\.");
    if (c.error == 0) {
      EXPECT_EQ(attrs, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    } else {
      EXPECT_EQ(attrs, INVALID_FILE_ATTRIBUTES);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(CreateFileW(u"A:\\file.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
      DWORD serial;
      EXPECT_FALSE(GetVolumeInformationW(u"A:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0));
      EXPECT_EQ(GetLastError(), c.error);
    }
    // The letter stays, and so does its type.
    EXPECT_EQ(GetDriveTypeW(u"A:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_TRUE(GetLogicalDrives() & 1u);
  }
  // An empty floppy drive without any folder behind it.
  ASSERT_TRUE(OrvikSetDriveFolder(u'B', nullptr));
  ASSERT_TRUE(OrvikSetDriveType(u'B', DRIVE_REMOVABLE));
  ASSERT_TRUE(OrvikSetDriveMedia(u'B', ORVIK_MEDIA_ABSENT));
  EXPECT_EQ(GetDriveTypeW(u"B:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
  EXPECT_EQ(GetFileAttributesW(u"B:\\."), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(DriveTest, SettingsFilesWrittenByHand) {
  std::string dos = root_ + "/dosdevices";
  fs::create_directories(root_ + "/drive_k");
  // Written as another tool would do it: a link named by the small letter and a colon, with the
  // settings beside it in a file of the same name plus ".drive".
  fs::create_directory_symlink("../drive_k", dos + "/k:");
  // The lines cover what the reader has to accept: a comment, spaces around key and value, a value
  // in capitals and an unknown key. The temporary stream closes at the end of the statement, so
  // the file is complete before the next call reads it.
  std::ofstream(dos + "/k:.drive") << "# written by setup\n type = CDROM \ndevice=\\Device\\CdRom7\nmedia=present\n"
                                   << "unknown=ignored\n";
  EXPECT_EQ(GetDriveTypeW(u"K:\\"), static_cast<UINT>(DRIVE_CDROM));
  WCHAR buf[64];
  ASSERT_GT(QueryDosDeviceW(u"K:", buf, 64), 0u);
  EXPECT_EQ(N(buf), "\\Device\\CdRom7");
  WCHAR fs_name[16];
  ASSERT_TRUE(GetVolumeInformationW(u"K:\\", nullptr, 0, nullptr, nullptr, nullptr, fs_name, 16));
  // No file system was named in the settings; it follows from the drive type.
  EXPECT_EQ(N(fs_name), "CDFS");
  // The setters keep the file's other settings.
  ASSERT_TRUE(OrvikSetDriveMedia(u'K', ORVIK_MEDIA_ABSENT));
  ASSERT_GT(QueryDosDeviceW(u"K:", buf, 64), 0u);
  EXPECT_EQ(N(buf), "\\Device\\CdRom7");
  EXPECT_EQ(GetDriveTypeW(u"K:\\"), static_cast<UINT>(DRIVE_CDROM));
  std::ifstream in(dos + "/k:.drive");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("media=absent"), std::string::npos);
  EXPECT_NE(text.find("type=cdrom"), std::string::npos);
}

// What the store says is kept between calls: every change of it, by the setters or by hand
// (as another process would), must be seen by the very next call.
TEST_F(DriveTest, TheLettersFollowEveryChangeOfTheStore) {
  const std::string dos = root_ + "/dosdevices";
  // Gives the host folder that a Windows path resolves to, or "error N" when it does not resolve,
  // so that both outcomes compare as plain strings. The file named need not exist; its last
  // component is cut off.
  auto folderOf = [](const char16_t* path) {
    std::string host;
    DWORD err = 0;
    if (!w32::ResolveWindowsPath(path, &host, &err)) return "error " + std::to_string(err);
    return host.substr(0, host.rfind('/'));
  };
  // Canonical paths, because the results are compared as text and a link somewhere above the root
  // would otherwise make equal folders look different.
  const std::string d = fs::canonical(root_ + "/drive_d").string(), e = fs::canonical(root_ + "/drive_e").string();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    // The link replaced by hand, then through the setter.
    fs::remove(dos + "/k:");
    fs::create_directory_symlink(i % 2 ? "../drive_d" : "../drive_e", dos + "/k:");
    ASSERT_EQ(folderOf(u"K:\\x.txt"), i % 2 ? d : e);
    // The setter points to the other folder than the link made by hand: in round 0 the hand-made
    // link leads to drive_e and the setter to drive_d. An answer kept from the step before is
    // therefore wrong in every round.
    ASSERT_TRUE(OrvikSetDriveFolder(u'K', i % 2 ? "../drive_e" : "../drive_d"));
    ASSERT_EQ(folderOf(u"K:\\x.txt"), i % 2 ? e : d);
    // The settings file rewritten in place by hand.
    std::ofstream(dos + "/k:.drive", std::ios::trunc) << "type=removable\nmedia=absent\n";
    ASSERT_EQ(GetDriveTypeW(u"K:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    ASSERT_EQ(folderOf(u"K:\\x.txt"), "error " + std::to_string(ERROR_NOT_READY));
    // Rewriting an existing file does not touch the modification time of the folder holding it, so
    // watching the folder alone would miss this change. With the media line gone the media counts
    // as present again, and the folder resolves as before.
    std::ofstream(dos + "/k:.drive", std::ios::trunc) << "type=fixed\n";
    ASSERT_EQ(GetDriveTypeW(u"K:\\"), static_cast<UINT>(DRIVE_FIXED));
    ASSERT_EQ(folderOf(u"K:\\x.txt"), i % 2 ? e : d);
    ASSERT_TRUE(OrvikRemoveDrive(u'K'));
    ASSERT_EQ(GetDriveTypeW(u"K:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  }
  // A drive's folder that goes and comes back, the link left alone.
  ASSERT_TRUE(OrvikSetDriveFolder(u'K', "../drive_k2"));
  EXPECT_EQ(folderOf(u"K:\\x.txt"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
  fs::create_directories(root_ + "/drive_k2");
  EXPECT_EQ(folderOf(u"K:\\x.txt"), fs::canonical(root_ + "/drive_k2").string());
  fs::remove_all(root_ + "/drive_k2");
  EXPECT_EQ(folderOf(u"K:\\x.txt"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
  // The letters' list and the Windows form of host paths follow too.
  fs::create_directories(root_ + "/drive_k2");
  EXPECT_NE(GetLogicalDrives() & (1u << ('K' - 'A')), 0u);
  EXPECT_EQ(N(w32::HostToWindowsPath(root_ + "/drive_k2/a.txt")), "K:\\a.txt");
  ASSERT_TRUE(OrvikRemoveDrive(u'K'));
  EXPECT_EQ(GetLogicalDrives() & (1u << ('K' - 'A')), 0u);
  EXPECT_NE(N(w32::HostToWindowsPath(root_ + "/drive_k2/a.txt")).substr(0, 2), "K:");
}

TEST_F(DriveTest, BadSettingsAreRefused) {
  EXPECT_FALSE(OrvikSetDriveType(u'1', DRIVE_FIXED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(OrvikSetDriveType(u'C', 42));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(OrvikSetDriveMedia(u'C', 9));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  std::vector<BYTE> small(100);
  EXPECT_FALSE(OrvikSetDriveBootSector(u'C', small.data(), 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The image has the right size, so it is the disk number that is refused. The temporary vector
  // lives until the call returns.
  EXPECT_FALSE(OrvikSetDiskPartitionTable(100, Sector(1).data(), 512));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The refused calls must have changed nothing: C still has its default type.
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), static_cast<UINT>(DRIVE_FIXED));
}

TEST_F(DriveTest, BootSectorAndPartitionTableImages) {
  ASSERT_TRUE(OrvikSetDriveFolder(u'A', "../drive_a"));
  ASSERT_TRUE(OrvikSetDriveType(u'A', DRIVE_REMOVABLE));
  std::vector<BYTE> boot = Sector(3), mbr = Sector(9);
  ASSERT_TRUE(OrvikSetDriveBootSector(u'A', boot.data(), 512));
  ASSERT_TRUE(OrvikSetDiskPartitionTable(0, mbr.data(), 512));
  std::vector<BYTE> got(512);
  DWORD n = 0;
  ASSERT_TRUE(OrvikGetDriveBootSector(u'a', got.data(), 512, &n));
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(got, boot);
  ASSERT_TRUE(OrvikGetDiskPartitionTable(0, got.data(), 512, &n));
  EXPECT_EQ(got, mbr);
  // C exists but was given no image, which is reported as not found and not as a blank sector.
  EXPECT_FALSE(OrvikGetDriveBootSector(u'C', got.data(), 512, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(OrvikGetDriveBootSector(u'A', got.data(), 100, &n));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  struct {
    const char16_t* name;
    const std::vector<BYTE>* image;
  } opens[] = {{u"\\\\.\\A:", &boot}, {u"\\\\.\\PhysicalDrive0", &mbr}, {u"\\\\.\\physicaldrive0", &mbr}};
  for (const auto& o : opens) {
    SCOPED_TRACE(N(o.name));
    HANDLE h = CreateFileW(o.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The buffer is larger than the image and filled with a marker byte, so the comparison below
    // can only succeed on bytes that were really read.
    std::vector<BYTE> buf(1024, 0xEE);
    DWORD read = 0;
    EXPECT_FALSE(ReadFile(h, buf.data(), 100, &read, nullptr));  // sectors only
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Asking for 1024 bytes returns just the 512 that the image holds. The full count also shows
    // that the refused 100-byte read did not move the file position.
    ASSERT_TRUE(ReadFile(h, buf.data(), 1024, &read, nullptr));
    EXPECT_EQ(read, 512u);
    EXPECT_TRUE(std::equal(o.image->begin(), o.image->end(), buf.begin()));
    // At the end of the image a read succeeds with 0 bytes, as for an ordinary file.
    ASSERT_TRUE(ReadFile(h, buf.data(), 512, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_FALSE(WriteFile(h, buf.data(), 512, &read, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
  }
  // Writing a volume's first sector replaces its image.
  HANDLE h = CreateFileW(u"\\\\.\\A:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A new seed makes the written sector differ from the first image, so reading the old one back
  // would fail the comparison.
  std::vector<BYTE> clean = Sector(77);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(h, clean.data(), 512, &put, nullptr));
  CloseHandle(h);
  ASSERT_TRUE(OrvikGetDriveBootSector(u'A', got.data(), 512, &n));
  EXPECT_EQ(got, clean);
  // Unknown disks and letters, and a drive without media.
  EXPECT_EQ(CreateFileW(u"\\\\.\\PhysicalDrive7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileW(u"\\\\.\\Q:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Done after the other uses of A, since from here on its volume can no longer be opened.
  ASSERT_TRUE(OrvikSetDriveMedia(u'A', ORVIK_MEDIA_ABSENT));
  EXPECT_EQ(CreateFileW(u"\\\\.\\A:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  // A disk named by a letter's device is there even without an image; it reads as blank.
  ASSERT_TRUE(OrvikSetDriveDevice(u'C', u"\\Device\\Harddisk1\\Partition1"));
  h = CreateFileW(u"\\\\.\\PhysicalDrive1", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Filled with ones, so the zeros expected below must come from the read.
  std::vector<BYTE> blank(512, 1);
  ASSERT_TRUE(ReadFile(h, blank.data(), 512, &put, nullptr));
  EXPECT_EQ(blank, std::vector<BYTE>(512, 0));
  CloseHandle(h);
}

TEST_F(DriveTest, VolumeInformation) {
  // The label starts as a non-empty string, so finding it empty proves that the call wrote to it.
  WCHAR label[8] = {u'x'}, name[8];
  DWORD serial = 0, max_len = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", label, 8, &serial, &max_len, &flags, name, 8));
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(max_len, 255u);
  EXPECT_EQ(N(name), "NTFS");
  EXPECT_TRUE(flags & FILE_CASE_PRESERVED_NAMES);
  // "NTFS" needs five characters with its NUL, so a buffer of four must make the call fail.
  EXPECT_FALSE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, nullptr, name, 4));
  EXPECT_FALSE(GetVolumeInformationW(u"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0));
}

TEST_F(DriveTest, ARootWithoutStoreHasJustDriveC) {
  // The root is set for the whole process, so the current one is kept to be put back at the end.
  std::string saved = w32::RootDir();
  std::string fresh = root_ + "/fresh-root";
  fs::create_directories(fresh);
  OrvikSetRoot(fresh.c_str());
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), static_cast<UINT>(DRIVE_FIXED));
  EXPECT_TRUE(fs::is_directory(fresh + "/drive_c"));
  // Asking about drives may create drive_c but must not write the store; the default C exists
  // without it.
  EXPECT_FALSE(fs::exists(fresh + "/dosdevices"));
  // The first change writes the default out.
  ASSERT_TRUE(OrvikSetDriveType(u'C', DRIVE_FIXED));
  EXPECT_TRUE(fs::is_symlink(fresh + "/dosdevices/c:"));
  EXPECT_EQ(fs::read_symlink(fresh + "/dosdevices/c:").string(), "../drive_c");
  WCHAR buf[MAX_PATH];
  // The count leaves out the NUL: "C:\WINDOWS" has 10 characters.
  ASSERT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);
  EXPECT_EQ(N(buf), "C:\\WINDOWS");
  EXPECT_TRUE(fs::is_directory(fresh + "/drive_c/WINDOWS"));
  OrvikSetRoot(saved.c_str());
}

}  // namespace
