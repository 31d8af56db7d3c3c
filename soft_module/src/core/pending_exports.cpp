// Exports of the soft module that are not built yet. Each answers "not
// supported" so that the library already carries its whole interface; an
// entry leaves this file when its real implementation lands.
#include "core/skf.h"

namespace {
constexpr ULONG kNotSupported = 0x0A000003;
}

// Applications and PINs.
ULONG SKF_CreateApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, LPSTR /*szAdminPin*/, DWORD /*dwAdminPinRetryCount*/, LPSTR /*szUserPin*/, DWORD /*dwUserPinRetryCount*/, DWORD /*dwCreateFileRights*/, HAPPLICATION * /*phApplication*/) { return kNotSupported; }
ULONG SKF_EnumApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, ULONG * /*pulSize*/) { return kNotSupported; }
ULONG SKF_DeleteApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/) { return kNotSupported; }
ULONG SKF_OpenApplication(DEVHANDLE /*hDev*/, LPSTR /*szAppName*/, HAPPLICATION * /*phApplication*/) { return kNotSupported; }
ULONG SKF_CloseApplication(HAPPLICATION /*hApplication*/) { return kNotSupported; }
ULONG SKF_VerifyPIN(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, LPSTR /*szPIN*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
ULONG SKF_ChangePIN(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, LPSTR /*szOldPin*/, LPSTR /*szNewPin*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
ULONG SKF_GetPINInfo(HAPPLICATION /*hApplication*/, ULONG /*ulPINType*/, ULONG * /*pulMaxRetryCount*/, ULONG * /*pulRemainRetryCount*/, BOOL * /*pbDefaultPin*/) { return kNotSupported; }
ULONG SKF_UnblockPIN(HAPPLICATION /*hApplication*/, LPSTR /*szAdminPIN*/, LPSTR /*szNewUserPIN*/, ULONG * /*pulRetryCount*/) { return kNotSupported; }
ULONG SKF_ClearSecureState(HAPPLICATION /*hApplication*/) { return kNotSupported; }

// Containers and SM2 keys.
ULONG SKF_CreateContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, HCONTAINER * /*phContainer*/) { return kNotSupported; }
ULONG SKF_DeleteContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/) { return kNotSupported; }
ULONG SKF_OpenContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, HCONTAINER * /*phContainer*/) { return kNotSupported; }
ULONG SKF_EnumContainer(HAPPLICATION /*hApplication*/, LPSTR /*szContainerName*/, ULONG * /*pulSize*/) { return kNotSupported; }
ULONG SKF_CloseContainer(HCONTAINER /*hContainer*/) { return kNotSupported; }
ULONG SKF_GetContainerType(HCONTAINER /*hContainer*/, ULONG * /*pulContainerType*/) { return kNotSupported; }
ULONG SKF_GenECCKeyPair(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pBlob*/) { return kNotSupported; }
ULONG SKF_ImportECCKeyPair(HCONTAINER /*hContainer*/, PENVELOPEDKEYBLOB /*pEnvelopedKeyBlob*/) { return kNotSupported; }
ULONG SKF_ExportPublicKey(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbBlob*/, ULONG * /*pulBlobLen*/) { return kNotSupported; }
ULONG SKF_ImportCertificate(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbCert*/, ULONG /*ulCertLen*/) { return kNotSupported; }
ULONG SKF_ExportCertificate(HCONTAINER /*hContainer*/, BOOL /*bSignFlag*/, BYTE * /*pbCert*/, ULONG * /*pulCertLen*/) { return kNotSupported; }
ULONG SKF_ECCSignData(HCONTAINER /*hContainer*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
ULONG SKF_ECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
ULONG SKF_ExtECCSign(DEVHANDLE /*hDev*/, ECCPRIVATEKEYBLOB * /*pECCPriKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
ULONG SKF_ExtECCVerify(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbData*/, ULONG /*ulDataLen*/, PECCSIGNATUREBLOB /*pSignature*/) { return kNotSupported; }
ULONG SKF_ExtECCEncrypt(DEVHANDLE /*hDev*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, BYTE * /*pbPlainText*/, ULONG /*ulPlainTextLen*/, PECCCIPHERBLOB /*pCipherText*/) { return kNotSupported; }
ULONG SKF_ExtECCDecrypt(DEVHANDLE /*hDev*/, ECCPRIVATEKEYBLOB * /*pECCPriKeyBlob*/, PECCCIPHERBLOB /*pCipherText*/, BYTE * /*pbPlainText*/, ULONG * /*pulPlainTextLen*/) { return kNotSupported; }
ULONG SKF_ECCExportSessionKey(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pPubKey*/, PECCCIPHERBLOB /*pData*/, HANDLE * /*phSessionKey*/) { return kNotSupported; }
ULONG SKF_ImportSessionKey(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, BYTE * /*pbWrapedData*/, ULONG /*ulWrapedLen*/, HANDLE * /*phKey*/) { return kNotSupported; }
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, HANDLE * /*phAgreementHandle*/) { return kNotSupported; }
ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE /*hContainer*/, ULONG /*ulAlgId*/, ECCPUBLICKEYBLOB * /*pSponsorECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pSponsorTempECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, BYTE * /*pbSponsorID*/, ULONG /*ulSponsorIDLen*/, HANDLE * /*phKeyHandle*/) { return kNotSupported; }
ULONG SKF_GenerateKeyWithECC(HANDLE /*hAgreementHandle*/, ECCPUBLICKEYBLOB * /*pECCPubKeyBlob*/, ECCPUBLICKEYBLOB * /*pTempECCPubKeyBlob*/, BYTE * /*pbID*/, ULONG /*ulIDLen*/, HANDLE * /*phKeyHandle*/) { return kNotSupported; }

// Files.
ULONG SKF_CreateFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulFileSize*/, ULONG /*ulReadRights*/, ULONG /*ulWriteRights*/) { return kNotSupported; }
ULONG SKF_DeleteFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/) { return kNotSupported; }
ULONG SKF_EnumFiles(HAPPLICATION /*hApplication*/, LPSTR /*szFileList*/, ULONG * /*pulSize*/) { return kNotSupported; }
ULONG SKF_GetFileInfo(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, FILEATTRIBUTE * /*pFileInfo*/) { return kNotSupported; }
ULONG SKF_ReadFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulOffset*/, ULONG /*ulSize*/, BYTE * /*pbOutData*/, ULONG * /*pulOutLen*/) { return kNotSupported; }
ULONG SKF_WriteFile(HAPPLICATION /*hApplication*/, LPSTR /*szFileName*/, ULONG /*ulOffset*/, BYTE * /*pbData*/, ULONG /*ulSize*/) { return kNotSupported; }

