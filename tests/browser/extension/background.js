// Sends one message to the native-messaging host and reports the reply (or
// the failure) to the test's loopback listener.
const report = (body) =>
  fetch(`http://127.0.0.1:${REPORT_PORT}/report`, { method: "POST", body: JSON.stringify(body) });

chrome.runtime.sendNativeMessage(
  "com.quillmere.bridge",
  { action: "status", domain: "example.com" },
  (reply) => {
    if (chrome.runtime.lastError) {
      report({ failure: chrome.runtime.lastError.message });
    } else {
      report({ reply });
    }
  }
);
