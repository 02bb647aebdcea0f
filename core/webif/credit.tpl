HTTP/1.0 200 OK
Connection: close
Content-Type: text/html; charset=iso-8859-1

<html>
<head><title>Credit</title></head>
<body>Your credit: softphone::GETCREDIT##:</body></html>
