// The folder writer: files written into a directory the player picked (a
// FileSystemDirectoryHandle, or anything with its getFileHandle), replacing files of the same
// names. It touches no page element; view.js says how it went.

// Writes each of `files` ({ name, blob }) into `folder` and gives the names written. A file
// that cannot be written (permission withdrawn, the disk full, a file that cannot be replaced)
// does not stop the others; the promise then rejects with an error whose `notSaved` names each
// file not written, and whose message is the first file's reason.
export async function saveInto(folder, files) {
  const notSaved = [];
  let firstError = null;
  for (const file of files) {
    try {
      const handle = await folder.getFileHandle(file.name, { create: true });
      const writable = await handle.createWritable();
      try {
        await writable.write(file.blob);
        await writable.close();
      } catch (error) {
        // A write that failed midway leaves the file as it was, not a part of the new one.
        try {
          await writable.abort();
        } catch (ignored) {}
        throw error;
      }
    } catch (error) {
      notSaved.push(file.name);
      firstError ??= error;
    }
  }
  if (notSaved.length > 0) {
    // A reason with no text (an object without toString, from a script's handle) gives an empty
    // message, not a second error that would lose the names of the files not saved.
    let reason = '';
    try {
      reason = String((firstError && firstError.message) || firstError);
    } catch (ignored) {}
    const error = new Error(reason);
    error.notSaved = notSaved;
    throw error;
  }
  return files.map((file) => file.name);
}
