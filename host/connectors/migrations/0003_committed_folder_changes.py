from django.db import migrations, models


class Migration(migrations.Migration):
    """The notes of committed changes of connector folders name their node and
    connectors root; those written before keep both empty."""

    dependencies = [
        ('connectors', '0002_folder_changes'),
    ]

    operations = [
        migrations.RenameModel(old_name='FolderChange', new_name='CommittedFolderChange'),
        migrations.AddField(
            model_name='committedfolderchange',
            name='node',
            field=models.CharField(default='', max_length=255),
        ),
        migrations.AddField(
            model_name='committedfolderchange',
            name='root',
            field=models.CharField(default='', max_length=4096),
        ),
    ]
