// The contract between the plug-in and the search server. Methods 1 to 18 are the
// plug-in's requests; 19 to 25 are the server's notifications to the plug-in.
namespace cpp pellum.tarvex

struct KTarvexIPCSearchEntry {
  1: string m_name,
  2: string m_path,
  3: i64 m_fileSize,
  4: i64 m_lastModifyTime,
}

service ktarvexservices {
  bool initial(),
  void clearAll(),
  void searchAll(1: string keyword),
  void searchDetailDictionary(1: string keyword),
  void searchLocalFile(1: string keyword),
  i32 getDirsCount(),
  KTarvexIPCSearchEntry getDirResult(1: i32 index),
  list<KTarvexIPCSearchEntry> getDirResults(1: i32 index, 2: i32 range),
  i32 getFilesCount(),
  KTarvexIPCSearchEntry getFileResult(1: i32 index),
  list<KTarvexIPCSearchEntry> getFileResults(1: i32 index, 2: i32 range),
  void sortByFileName(),
  void sortByFileSize(),
  void sortByFileDate(),
  void setFilterByPath(1: string name),
  void setFilterType(1: string name, 2: bool bSearch),
  void setHotkey(1: string keySequence, 2: string cmdline),
  void quitServer(),
  void initialized(),
  void searchDataChanged(),
  void sortByFileNameFinished(1: bool result),
  void sortByFileSizeFinished(1: bool result),
  void sortByFileDateFinished(1: bool result),
  void setFilterByPathFinished(1: bool result),
  void setHotkeyFinished(1: bool result),
}
